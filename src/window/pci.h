// The Linux adapter query, open to tests through a dump file in the form `lspci -x` writes.
#pragma once

// The vendor and device names of the first display controller (PCI class 03) by bus address, read
// from the system's PCI bus, or from dumpFile when it is given. 1 on success, 0 when there is no
// display controller or the bus cannot be read.
int pciAdapterName(const char* dumpFile, char* name, int size);
