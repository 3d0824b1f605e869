// The adapter line on Linux: the first display controller by bus address, named from the PCI ID
// database, read here from small bus dumps in the form `lspci -x` writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "window/pci.h"

namespace {

// The first 64 bytes of a device's configuration space: vendor, device and class are all the
// query reads.
std::string device(const char* address, const char* vendorDevice, const char* classBytes)
{
    return std::string(address) + " device\n00: " + vendorDevice + " 07 00 10 00 00 " + classBytes +
           " 00 00 00 00\n10: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
           "20: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n"
           "30: 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00\n\n";
}

// Class bytes as they sit at offsets 0x09 to 0x0b: programming interface, subclass, base class.
const char* hostBridge = "00 00 06";
const char* vgaController = "00 00 03";
const char* displayController3d = "00 02 03";
const char* networkController = "00 00 02";

struct AdapterCase {
    const char* name;
    std::string dump;
    int found;
    const char* adapter;
};

void PrintTo(const AdapterCase& c, std::ostream* out) { *out << c.name; }

class AdapterName : public testing::TestWithParam<AdapterCase> {};

TEST_P(AdapterName, NamesTheFirstDisplayController)
{
    const AdapterCase& c = GetParam();
    std::filesystem::path file = std::filesystem::temp_directory_path() / ("lumarq-pci-" + std::string(c.name));
    std::ofstream(file) << c.dump;
    char name[256] = "untouched";
    EXPECT_EQ(pciAdapterName(file.c_str(), name, sizeof name), c.found);
    if (c.found) {
        EXPECT_STREQ(name, c.adapter);
    }
    std::filesystem::remove(file);
}

INSTANTIATE_TEST_SUITE_P(
    Buses, AdapterName,
    testing::Values(
        // The lowest address is neither the first nor the last that the scan lists.
        AdapterCase{"ThreeAdapters",
                    device("00:00.0", "86 80 37 12", hostBridge) + device("00:05.0", "ee 80 ef be", vgaController) +
                        device("00:02.0", "36 1b 00 01", vgaController) +
                        device("01:00.0", "ad 15 05 04", vgaController),
                    1, "Red Hat, Inc. QXL paravirtual graphic card"},
        AdapterCase{"ComputeOnlyGpu", device("00:00.0", "86 80 37 12", hostBridge) +
                                          device("00:04.0", "ee 80 ef be", displayController3d),
                    1, "InnoTek Systemberatung GmbH VirtualBox Graphics Adapter"},
        AdapterCase{"NoDisplayController",
                    device("00:00.0", "86 80 37 12", hostBridge) + device("00:03.0", "f4 1a 41 10", networkController),
                    0, ""},
        AdapterCase{"EmptyBus", "", 0, ""}),
    [](const testing::TestParamInfo<AdapterCase>& info) { return info.param.name; });

// A bus that cannot be read at all gives "Unknown!" in the report instead of ending the program,
// which is what libpci's own error handling would do.
TEST(AdapterName, UnreadableBusIsNotFound)
{
    char name[256] = "untouched";
    EXPECT_EQ(pciAdapterName("/nonexistent/lumarq-pci-dump", name, sizeof name), 0);
}

// The machine's own bus: whatever it holds, the query answers without ending the program.
TEST(AdapterName, ThisMachineAnswers)
{
    char name[256] = "";
    if (pciAdapterName(nullptr, name, sizeof name)) {
        EXPECT_GT(std::string(name).size(), 0u);
    }
}

}  // namespace
