/*
 * Finds a USB device in sysfs and the /dev nodes that belong to it. usb_device_folder gives the
 * folder that the node lookups take as their argument. Nothing is cached, so the functions can be
 * polled while the kernel is still setting a device up, and a file or folder that cannot be read
 * shows as an empty answer instead of an error.
 */
#include "usb_device_nodes.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <vector>

namespace lirexctl {

namespace {

// Strips the newline that ends a sysfs attribute, so callers can compare exactly. A file that does
// not open gives an empty string.
std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The names in a folder, sorted, without the dot entries.
std::vector<std::string> entries(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    // readdir promises no order; sorting makes the first match repeatable. The order is by
    // character, so "hidraw10" comes before "hidraw2".
    std::sort(names.begin(), names.end());
    return names;
}

// The device nodes of one class ("video4linux", "hidraw") below a USB
// device's folder.
std::vector<std::string> class_nodes(const std::string& device_folder, const std::string& klass)
{
    std::vector<std::string> nodes;
    // The slashes make this match a whole path component: for a folder ending in "1-1" the tail is
    // "/1-1/", which "/1-10/" does not contain.
    const std::string tail = "/" + device_folder.substr(device_folder.find_last_of('/') + 1) + "/";
    for (const auto& name : entries("/sys/class/" + klass)) {
        char target[4096] = {};
        const std::string link = "/sys/class/" + klass + "/" + name;
        // readlink writes no terminator, so the string below is built from the returned length. An
        // entry that has vanished or is not a link is passed over.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        // The class entry points into the device tree: ../../devices/...
        if (std::string(target, static_cast<size_t>(n)).find(tail) != std::string::npos)
            nodes.push_back("/dev/" + name);
    }
    return nodes;
}

// A sysfs number as the three digits of a usbfs path.
std::string three_digits(std::string number)
{
    // "7" becomes "007". The min keeps the unsigned subtraction from wrapping when a number has
    // more than three digits; such a number comes back unchanged.
    return std::string(3 - std::min<size_t>(3, number.size()), '0') + number;
}

}  // namespace

std::string usb_device_folder(const std::string& product, const std::string& serial)
{
    for (const auto& name : entries("/sys/bus/usb/devices")) {
        const std::string folder = "/sys/bus/usb/devices/" + name;
        // Serial and product are both needed: the faces of one module share a serial, and several
        // modules share the product ids. Interface entries such as "1-1:1.0" have no idVendor file
        // and drop out here.
        if (first_line(folder + "/idVendor") == "04b4" && first_line(folder + "/idProduct") == product &&
            first_line(folder + "/serial") == serial)
            return folder;
    }
    return {};
}

std::string usbfs_node(const std::string& device_folder)
{
    const std::string bus = first_line(device_folder + "/busnum");
    const std::string device = first_line(device_folder + "/devnum");
    // Until both numbers can be read there is no answer, rather than a path with a part missing.
    if (bus.empty() || device.empty())
        return {};
    return "/dev/bus/usb/" + three_digits(bus) + "/" + three_digits(device);
}

std::string hidraw_node(const std::string& device_folder)
{
    const auto nodes = class_nodes(device_folder, "hidraw");
    return nodes.empty() ? std::string() : nodes.front();
}

std::string video_capture_node(const std::string& device_folder)
{
    for (const auto& node : class_nodes(device_folder, "video4linux")) {
        if (captures_video(node))
            return node;
    }
    return {};
}

bool captures_video(const std::string& node)
{
    // Asking for the capabilities needs no write access to the node.
    const int fd = ::open(node.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    v4l2_capability cap{};
    int rc;
    do
        rc = ::ioctl(fd, VIDIOC_QUERYCAP, &cap);
    while (rc < 0 && errno == EINTR);
    ::close(fd);
    if (rc < 0)
        return false;
    // The capabilities field covers the whole device, device_caps just this node. Testing the
    // former alone would let a metadata node pass as a capture node.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    return (caps & V4L2_CAP_VIDEO_CAPTURE) != 0;
}

}  // namespace lirexctl
