/*
 * Finds the module's USB devices and the hidraw, video and serial nodes of this machine by reading
 * sysfs and the device folder. list_devices makes four separate scans, one for each list of the
 * result. Entries that do not match are skipped and unreadable attributes become empty strings, so
 * a partly readable system still gives a list. Only the video scan opens device nodes, to ask them
 * for their formats.
 */
#include "device_list.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace lirexctl {

namespace fs = std::filesystem;

namespace {

// Lower-case hexadecimal with four digits, as sysfs writes it, because ids are compared as text.
constexpr const char* kVendor = "04b4";

// A missing or unreadable file gives an empty string, which callers treat as an absent attribute.
std::string read_line(const fs::path& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Null means that the product id is not one of the known three. The vendor has to be checked
// separately, since other vendors can use the same product ids.
const char* face_of(const std::string& product)
{
    if (product == "0003")
        return "bulk control";
    if (product == "0004")
        return "HID control";
    if (product == "00c3")
        return "video bridge";
    return nullptr;
}

// A folder that cannot be opened gives an empty list, thanks to the error_code. Directory order is
// arbitrary, so sorting keeps the output the same from run to run.
std::vector<fs::path> sorted_entries(const fs::path& dir)
{
    std::vector<fs::path> entries;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
        entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Walks up from a device's sysfs directory to the USB device above it.
fs::path usb_device_above(const fs::path& start)
{
    std::error_code ec;
    // The class folders hold symbolic links. Resolving them first makes parent_path() climb the
    // real device tree rather than the path the link was reached by.
    fs::path dir = fs::canonical(start, ec);
    if (ec)
        return {};
    // idVendor exists on the USB device and not on its interfaces, so the first folder that has it
    // is the one wanted. An empty path means that there is no USB device above.
    for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path())
        if (fs::exists(dir / "idVendor", ec))
            return dir;
    return {};
}

// The first character sits in the lowest byte: 0x56595559 reads as "YUYV". Bytes outside printable
// ASCII become '?'.
std::string fourcc_text(uint32_t f)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((f >> (8 * i)) & 0xff);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// A signal can interrupt the call before it has done its work, so EINTR leads to another try
// instead of an error.
int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do
        r = ioctl(fd, request, arg);
    while (r < 0 && errno == EINTR);
    return r;
}

// "YUYV 960x720, YUYV 1440x720"; empty when the node does not answer.
std::string video_formats(const std::string& node, std::vector<VideoFormat>& formats)
{
    // When the node cannot be opened, the reason is returned in place of the formats and the
    // vector stays untouched.
    const int fd = open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return "cannot open: " + std::string(std::strerror(errno));
    std::string text;
    // V4L2 lists by index and fails past the last entry, which is what ends both loops. The
    // structures start zeroed because their reserved fields have to be zero.
    for (uint32_t i = 0;; ++i) {
        v4l2_fmtdesc desc{};
        desc.index = i;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0)
            break;
        for (uint32_t j = 0;; ++j) {
            v4l2_frmsizeenum size{};
            size.index = j;
            size.pixel_format = desc.pixelformat;
            // Stepwise and continuous sizes have no single width and height to show, so a format
            // that reports them adds nothing to the list.
            if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0 || size.type != V4L2_FRMSIZE_TYPE_DISCRETE)
                break;
            if (!text.empty())
                text += ", ";
            text += fourcc_text(desc.pixelformat) + " " + std::to_string(size.discrete.width) + "x" +
                    std::to_string(size.discrete.height);
            formats.push_back({fourcc_text(desc.pixelformat), size.discrete.width, size.discrete.height});
        }
    }
    close(fd);
    return text;
}

}  // namespace

DeviceList list_devices(const std::string& sysfs_root, const std::string& dev_root)
{
    DeviceList list;
    std::error_code ec;

    for (const auto& dir : sorted_entries(fs::path(sysfs_root) / "bus/usb/devices")) {
        const std::string vendor = read_line(dir / "idVendor");
        const std::string product = read_line(dir / "idProduct");
        const char* face = face_of(product);
        // Interface folders such as "1-1:1.0" stand beside the devices here. They have no idVendor
        // file, so the empty vendor drops them.
        if (vendor != kVendor || face == nullptr)
            continue;
        UsbFace f{face,         vendor, product, dir.filename().string(), "", read_line(dir / "serial"),
                  read_line(dir / "manufacturer"), read_line(dir / "product")};
        const std::string bus = read_line(dir / "busnum");
        const std::string dev = read_line(dir / "devnum");
        // The node name needs both numbers, padded to three digits as usbfs names them. Without
        // them the entry is kept and its node stays empty.
        if (!bus.empty() && !dev.empty()) {
            char node[64];
            std::snprintf(node, sizeof node, "%s/bus/usb/%03d/%03d", dev_root.c_str(), std::atoi(bus.c_str()),
                          std::atoi(dev.c_str()));
            f.node = node;
        }
        list.usb.push_back(std::move(f));
    }

    for (const auto& dir : sorted_entries(fs::path(sysfs_root) / "class/hidraw")) {
        // HID_ID=0003:000004B4:00000004 in the HID device's uevent.
        std::ifstream uevent(dir / "device/uevent");
        std::string line, id, uniq;
        while (std::getline(uevent, line)) {
            if (line.rfind("HID_ID=", 0) == 0)
                id = line.substr(7);
            else if (line.rfind("HID_UNIQ=", 0) == 0)
                uniq = line.substr(9);
        }
        unsigned bus = 0, vendor = 0, product = 0;
        // All three fields must parse, so a device without a HID_ID line is passed over.
        if (std::sscanf(id.c_str(), "%x:%x:%x", &bus, &vendor, &product) != 3)
            continue;
        char vid[8], pid[8];
        // The uevent pads ids to eight upper-case digits, so they are parsed and printed again in
        // the sysfs form: "000004B4" becomes "04b4".
        std::snprintf(vid, sizeof vid, "%04x", vendor);
        std::snprintf(pid, sizeof pid, "%04x", product);
        // The std::string on one side makes this compare the characters; two plain arrays would
        // compare addresses.
        if (vid != std::string(kVendor) || pid != std::string("0004"))
            continue;
        list.hid.push_back({dev_root + "/" + dir.filename().string(), vid, pid, uniq, "", {}});
    }

    for (const auto& dir : sorted_entries(fs::path(sysfs_root) / "class/video4linux")) {
        const fs::path usb = usb_device_above(dir / "device");
        if (usb.empty())
            continue;
        const std::string vendor = read_line(usb / "idVendor");
        const std::string product = read_line(usb / "idProduct");
        if (vendor != kVendor || product != "00c3")
            continue;
        const std::string node = dev_root + "/" + dir.filename().string();
        NodeEntry e{node, vendor, product, read_line(usb / "serial"), "", {}};
        e.detail = video_formats(node, e.formats);
        list.video.push_back(std::move(e));
    }

    // Serial ports are not filtered by vendor. A port with no USB device above it is listed as
    // well, with empty ids.
    for (const auto& entry : sorted_entries(dev_root)) {
        const std::string name = entry.filename().string();
        if (name.rfind("ttyUSB", 0) != 0 && name.rfind("ttyACM", 0) != 0)
            continue;
        NodeEntry e{entry.string(), "", "", "", "", {}};
        const fs::path usb = usb_device_above(fs::path(sysfs_root) / "class/tty" / name / "device");
        if (!usb.empty()) {
            e.vendor = read_line(usb / "idVendor");
            e.product = read_line(usb / "idProduct");
            e.serial = read_line(usb / "serial");
            e.detail = read_line(usb / "product");
        }
        list.serial.push_back(std::move(e));
    }
    return list;
}

}  // namespace lirexctl
