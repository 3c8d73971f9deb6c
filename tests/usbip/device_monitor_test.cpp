/*
 * Feeds hand-made udev property maps to module_event_of and checks which become events and what
 * those contain. One helper builds a complete map for a plugged USB device; the first test varies
 * its action, product and serial number, the second spoils a map in one respect at a time and
 * expects no event. No device or udev daemon is involved.
 */
#include <gtest/gtest.h>

#include "platform/udev/device_monitor.h"

namespace {

using lirex::platform::ModuleFace;
using lirex::platform::module_event_of;
using Properties = std::map<std::string, std::string>;

Properties usb_device(const char* action, const char* product)
{
    // DEVNAME and DEVPATH are given without their /dev/ and /sys prefixes, which the event is
    // expected to add.
    return {{"ACTION", action},
            {"SUBSYSTEM", "usb"},
            {"DEVTYPE", "usb_device"},
            {"PRODUCT", product},
            {"DEVNAME", "bus/usb/001/004"},
            {"DEVPATH", "/devices/platform/vhci_hcd.0/usb1/1-1"}};
}

TEST(DeviceEvents, TheModulesFacesAreRecognisedByProduct)
{
    struct Case {
        const char* action;
        const char* product;
        bool arrived;
        ModuleFace face;
        const char* serial;  // udev's ID_SERIAL_SHORT, null for none
    } cases[] = {
        {"add", "4b4/3/100", true, ModuleFace::ControlBulk, "LXV-0002"},
        {"remove", "4b4/4/100", false, ModuleFace::ControlHid, nullptr},
        {"add", "4b4/c3/0", true, ModuleFace::VideoBridge, "LXV-0001"},
    };
    for (const Case& c : cases) {
        Properties properties = usb_device(c.action, c.product);
        // Without a serial number the property is left out altogether, and the event's serial must
        // then be empty.
        if (c.serial != nullptr) {
            properties["ID_SERIAL_SHORT"] = c.serial;
        }
        const auto event = module_event_of(properties, 0x04B4);
        ASSERT_TRUE(event.has_value()) << c.product;
        EXPECT_EQ(event->arrived, c.arrived);
        EXPECT_EQ(event->face, c.face);
        EXPECT_EQ(event->serial, c.serial != nullptr ? c.serial : "") << "the event names its module";
        EXPECT_EQ(event->node, "/dev/bus/usb/001/004");
        EXPECT_EQ(event->sys_path, "/sys/devices/platform/vhci_hcd.0/usb1/1-1");
    }
}

TEST(DeviceEvents, OtherDevicesActionsAndPartsAreIgnored)
{
    EXPECT_FALSE(module_event_of(usb_device("add", "4b5/3/100"), 0x04B4));   // another vendor
    EXPECT_FALSE(module_event_of(usb_device("add", "4b4/5/100"), 0x04B4));   // another product
    EXPECT_FALSE(module_event_of(usb_device("bind", "4b4/3/100"), 0x04B4));  // not a plug
    EXPECT_FALSE(module_event_of(usb_device("add", "4b4/3"), 0x04B4));       // malformed
    // Trailing characters after the last number make the whole product string invalid.
    EXPECT_FALSE(module_event_of(usb_device("add", "4b4/3/100x"), 0x04B4));
    auto interface = usb_device("add", "4b4/3/100");
    interface["DEVTYPE"] = "usb_interface";
    EXPECT_FALSE(module_event_of(interface, 0x04B4));
    // An empty map must be refused as well, so no property may be taken for granted.
    EXPECT_FALSE(module_event_of({}, 0x04B4));
}

}  // namespace
