// The graphics adapter's name on Linux: the first display controller on the PCI bus, named by the
// system's PCI ID database as lspci names it.
#include "window/pci.h"
#include "window/window.h"

extern "C" {
#include <pci/pci.h>
}
#include <setjmp.h>
#include <stdio.h>

// libpci's error hook must not return; it jumps back here so that a bus that cannot be read gives
// "Unknown!" rather than ending the program.
static jmp_buf pciFailed;

static void pciError(char* msg, ...) { longjmp(pciFailed, 1); }
// Nothing of the program goes to standard error, libpci's warnings included.
static void pciWarning(char* msg, ...) {}

int pciAdapterName(const char* dumpFile, char* name, int size)
{
    static struct pci_access* pacc;
    pacc = pci_alloc();
    if (!pacc)
        return 0;
    pacc->error = pciError;
    pacc->warning = pciWarning;
    pacc->debug = pciWarning;
    if (setjmp(pciFailed)) {
        pci_cleanup(pacc);
        return 0;
    }
    if (dumpFile) {
        pacc->method = PCI_ACCESS_DUMP;
        pci_set_param(pacc, (char*)"dump.name", (char*)dumpFile);
    }
    pci_init(pacc);
    pci_scan_bus(pacc);

    // The scan lists devices in no promised order: take the lowest address, as lspci shows it first.
    struct pci_dev* first = 0;
    for (struct pci_dev* dev = pacc->devices; dev; dev = dev->next) {
        pci_fill_info(dev, PCI_FILL_IDENT | PCI_FILL_CLASS);
        if ((dev->device_class >> 8) != PCI_BASE_CLASS_DISPLAY)
            continue;
        if (!first || dev->domain < first->domain ||
            (dev->domain == first->domain &&
             (dev->bus << 8 | dev->dev << 3 | dev->func) < (first->bus << 8 | first->dev << 3 | first->func)))
            first = dev;
    }
    int found = 0;
    if (first && pci_lookup_name(pacc, name, size, PCI_LOOKUP_VENDOR | PCI_LOOKUP_DEVICE, first->vendor_id,
                                 first->device_id))
        found = 1;
    pci_cleanup(pacc);
    return found;
}

int queryAdapterName(char* name, int size) { return pciAdapterName(0, name, size); }
