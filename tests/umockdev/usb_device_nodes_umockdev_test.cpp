// The nodes lirexctl shows for the module's USB devices, against emulated
// sysfs and video nodes: uvcvideo makes two nodes for each video bridge,
// one that captures frames and one that carries only metadata, and both
// name the capture in the driver's capabilities; only the device
// capabilities tell them apart.

#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <umockdev.h>

#include <cstring>
#include <string>

#include "usb_device_nodes.h"

namespace lirexctl {
namespace {

constexpr uint32_t kDriverCaps =
    V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING | V4L2_CAP_DEVICE_CAPS;
constexpr uint32_t kCaptureNode = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
constexpr uint32_t kMetadataNode = V4L2_CAP_META_CAPTURE | V4L2_CAP_STREAMING;

// The device capabilities of each emulated node, by its number.
uint32_t device_caps_of(const std::string& node)
{
    // Module 1: metadata on video0, frames on video1 (numbers are handed
    // out as the kernel frees and reuses them). Module 2: video2, video3.
    if (node == "/dev/video0" || node == "/dev/video3")
        return kMetadataNode;
    return kCaptureNode;
}

gboolean on_ioctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer)
{
    if (umockdev_ioctl_client_get_request(client) != VIDIOC_QUERYCAP)
        return FALSE;
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(v4l2_capability), nullptr);
    auto* cap = reinterpret_cast<v4l2_capability*>(data->data);
    std::memset(cap, 0, sizeof *cap);
    std::strcpy(reinterpret_cast<char*>(cap->driver), "uvcvideo");
    cap->capabilities = kDriverCaps;
    cap->device_caps = device_caps_of(umockdev_ioctl_client_get_devnode(client));
    umockdev_ioctl_data_unref(data);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
}

// A USB device 04b4:00c3 with this serial number and, on its streaming
// interface, two video nodes.
std::string bridge_records(const char* port, const char* serial, unsigned devnum, const char* first,
                           const char* second)
{
    const std::string device = std::string("/devices/platform/vhci_hcd.0/usb3/") + port;
    const std::string interface = device + "/" + port + ":1.0";
    std::string text;
    for (const char* node : {first, second}) {
        text += "P: " + interface + "/video4linux/" + node + "\nN: " + node + "\nE: DEVNAME=/dev/" + node +
                "\nE: SUBSYSTEM=video4linux\nA: index=" + (node == first ? "0" : "1") + "\n\n";
    }
    text += "P: " + interface + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: DRIVER=uvcvideo\n\n";
    text += "P: " + device + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=04b4\nA: idProduct=00c3\n" +
            "A: serial=" + serial + "\nA: busnum=3\nA: devnum=" + std::to_string(devnum) + "\n";
    return text;
}

class UsbDeviceNodesUnderUmockdev : public testing::Test {
protected:
    void SetUp() override
    {
        m_testbed = umockdev_testbed_new();
        m_handler = umockdev_ioctl_base_new();
        g_object_connect(m_handler, "signal-after::handle-ioctl", G_CALLBACK(&on_ioctl), nullptr, nullptr);
        add(bridge_records("3-1", "LXV-0001", 2, "video0", "video1"));
        add(bridge_records("3-2", "LXV-0002", 3, "video2", "video3"));
        for (const char* node : {"/dev/video0", "/dev/video1", "/dev/video2", "/dev/video3"})
            ASSERT_TRUE(umockdev_testbed_attach_ioctl(m_testbed, node, m_handler, nullptr)) << node;
    }
    void TearDown() override
    {
        g_clear_object(&m_testbed);
        g_clear_object(&m_handler);
    }
    void add(const std::string& records)
    {
        GError* error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(m_testbed, records.c_str(), &error))
            << (error != nullptr ? error->message : "");
    }

    UMockdevTestbed* m_testbed = nullptr;
    UMockdevIoctlBase* m_handler = nullptr;
};

TEST_F(UsbDeviceNodesUnderUmockdev, EachVideoBridgeShowsItsCaptureNodeAndNeverItsMetadataNode)
{
    const std::string first = usb_device_folder("00c3", "LXV-0001");
    const std::string second = usb_device_folder("00c3", "LXV-0002");
    ASSERT_FALSE(first.empty());
    ASSERT_FALSE(second.empty());
    EXPECT_NE(first, second);
    EXPECT_TRUE(usb_device_folder("00c3", "LXV-0003").empty());
    EXPECT_TRUE(usb_device_folder("0003", "LXV-0001").empty());

    // The metadata node comes first by number for module 1, second for 2.
    EXPECT_EQ(video_capture_node(first), "/dev/video1");
    EXPECT_EQ(video_capture_node(second), "/dev/video2");
    EXPECT_FALSE(captures_video("/dev/video0"));
    EXPECT_FALSE(captures_video("/dev/video3"));
    EXPECT_EQ(usbfs_node(first), "/dev/bus/usb/003/002");
}

}  // namespace
}  // namespace lirexctl
