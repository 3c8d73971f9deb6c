/*
 * Runs list_devices against a throwaway directory tree whose sysfs and /dev roots are passed in,
 * so the result does not depend on the hardware of the machine. The fixture writes the tree before
 * each test and removes it afterwards. Foreign entries sit beside the wanted ones, so a filter
 * that is too loose shows up as a wrong count.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "device_list.h"

namespace lirexctl {
namespace {

namespace fs = std::filesystem;

// A small sysfs and /dev: the module's bulk face, a foreign USB device, the
// module's hidraw node beside a foreign one, and a USB serial adapter.
class FakeSystem : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X's in place, so this has to be a writable array; root_ then takes
        // a copy of the resulting path.
        char name[] = "/tmp/lirexctl-sysfs-XXXXXX";
        root_ = mkdtemp(name);
        sys_ = root_ + "/sys";
        dev_ = root_ + "/dev";
        const std::string usb = sys_ + "/bus/usb/devices";
        write(usb + "/1-1/idVendor", "04b4");
        write(usb + "/1-1/idProduct", "0003");
        write(usb + "/1-1/busnum", "1");
        write(usb + "/1-1/devnum", "11");
        write(usb + "/1-1/serial", "KR0042");
        write(usb + "/1-2/idVendor", "04b4");
        write(usb + "/1-2/idProduct", "1234");  // the vendor's other products are not the module
        write(usb + "/2-1/idVendor", "1d6b");
        // Same product id as the module under another vendor: a match needs both ids.
        write(usb + "/2-1/idProduct", "0003");
        // HID_ID holds bus, vendor and product, the last two padded to eight hex digits, so
        // 000004B4 is the vendor written as 04b4 under the USB devices.
        write(sys_ + "/class/hidraw/hidraw0/device/uevent", "DRIVER=hid-generic\nHID_ID=0003:000004B4:00000004\nHID_UNIQ=KR0042");
        write(sys_ + "/class/hidraw/hidraw1/device/uevent", "HID_ID=0003:0000046D:0000C077\n");
        // ttyUSB0 -> an interface below a USB device with its ids.
        const std::string adapter = sys_ + "/devices/usb3/3-1";
        write(adapter + "/idVendor", "0403");
        write(adapter + "/idProduct", "6001");
        write(adapter + "/product", "FT232R USB UART");
        fs::create_directories(adapter + "/3-1:1.0/ttyUSB0");
        fs::create_directories(sys_ + "/class/tty/ttyUSB0");
        // The link leads to the interface folder, which has no id files; they lie one level up in
        // 3-1, so the lookup has to climb from here.
        fs::create_directory_symlink(adapter + "/3-1:1.0", sys_ + "/class/tty/ttyUSB0/device");
        write(dev_ + "/ttyUSB0", "");
        // Has a node but no entry under class/tty in this tree, and must not be listed.
        write(dev_ + "/ttyS0", "");
    }
    void TearDown() override { fs::remove_all(root_); }

    static void write(const std::string& path, const std::string& text)
    {
        // ofstream does not create folders, so the parents come first. The newline added below
        // ends the value as sysfs does, and the reader must strip it: the tests expect a bare
        // "KR0042".
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << text << "\n";
    }

    std::string root_, sys_, dev_;
};

TEST_F(FakeSystem, FindsTheModuleFacesAndSerialPortsOnly)
{
    const DeviceList list = list_devices(sys_, dev_);
    // Asserted, not just expected, because indexing an empty vector below would be undefined.
    ASSERT_EQ(list.usb.size(), 1u);
    EXPECT_EQ(list.usb[0].face, "bulk control");
    EXPECT_EQ(list.usb[0].bus_path, "1-1");
    // Built from busnum 1 and devnum 11, each padded to three digits.
    EXPECT_EQ(list.usb[0].node, dev_ + "/bus/usb/001/011");
    EXPECT_EQ(list.usb[0].serial, "KR0042");

    ASSERT_EQ(list.hid.size(), 1u);
    EXPECT_EQ(list.hid[0].node, dev_ + "/hidraw0");
    EXPECT_EQ(list.hid[0].serial, "KR0042");

    ASSERT_EQ(list.serial.size(), 1u);
    EXPECT_EQ(list.serial[0].node, dev_ + "/ttyUSB0");
    EXPECT_EQ(list.serial[0].vendor + ":" + list.serial[0].product, "0403:6001");
    EXPECT_EQ(list.serial[0].detail, "FT232R USB UART");
    EXPECT_TRUE(list.video.empty());
}

TEST(DeviceList, AMachineWithoutSysfsEntriesListsNothing)
{
    // Missing folders count as no devices and must not throw.
    EXPECT_TRUE(list_devices("/nonexistent-sys", "/nonexistent-dev").empty());
}

}  // namespace
}  // namespace lirexctl
