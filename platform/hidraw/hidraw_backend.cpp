/*
 * Implements the HID backend on Linux hidraw nodes: libudev finds them, and plain descriptor calls
 * with poll carry the reports. Opening a path yields a device that pairs the node with an eventfd,
 * through which cancel() wakes a waiting read(). Both descriptors are non-blocking, so the waiting
 * and its time limit lie in the poll loops. report_lengths() also records whether reports are
 * numbered, which read() relies on, so it has to run before the first read.
 */
#include <fcntl.h>
#include <libudev.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/backend_switch.h"
#include "platform/hid_backend.h"
#include "platform/hidraw/report_descriptor.h"
#include "platform/link_fd.h"

namespace lirex::platform {
namespace {

using Clock = std::chrono::steady_clock;

// One deleter with an overload per libudev type; each drops the single reference its UdevPtr owns.
struct UdevDeleter {
    void operator()(udev* u) const { udev_unref(u); }
    void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
    void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <typename T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// HID_ID reads "bus:vendor:product" in hex, e.g. "0003:000004B4:00000004".
bool parse_hid_id(const char* text, uint16_t* vendor, uint16_t* product)
{
    unsigned bus = 0;
    unsigned long v = 0;
    unsigned long p = 0;
    // The bus number is parsed only to get past it. The outputs are written only when all three
    // fields were read, and the eight-digit ids are cut to their low 16 bits, so 000004B4 gives
    // 0x04B4.
    if (text == nullptr || std::sscanf(text, "%x:%lx:%lx", &bus, &v, &p) != 3) {
        return false;
    }
    *vendor = static_cast<uint16_t>(v);
    *product = static_cast<uint16_t>(p);
    return true;
}

class HidrawDevice final : public HidDevice {
public:
    HidrawDevice(LinkFd node, LinkFd wake) : m_node(std::move(node)), m_wake(std::move(wake)) {}

    bool report_lengths(HidReportLengths* lengths) override
    {
        int size = 0;
        // The size is bounded because the descriptor is fetched into a fixed array of
        // HID_MAX_DESCRIPTOR_SIZE bytes.
        if (::ioctl(m_node.get(), HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 ||
            size > HID_MAX_DESCRIPTOR_SIZE) {
            return false;
        }
        hidraw_report_descriptor descriptor{};
        // HIDIOCGRDESC takes from this field how many bytes to copy, so it must be set before the
        // call.
        descriptor.size = static_cast<__u32>(size);
        if (::ioctl(m_node.get(), HIDIOCGRDESC, &descriptor) < 0) {
            return false;
        }
        hidraw::ReportSizes sizes;
        if (!hidraw::parse_report_sizes(descriptor.value, descriptor.size, &sizes)) {
            return false;
        }
        m_numbered = sizes.numbered;
        // The report-id byte counts whether or not the reports are numbered:
        // a write always begins with the report number.
        lengths->input = sizes.inputBytes + 1;
        // With 64 data bytes per output report the length is 65.
        lengths->output = sizes.outputBytes + 1;
        return true;
    }

    HidIo read(uint8_t* data, size_t capacity, int timeout_ms, size_t* got) override
    {
        *got = 0;
        // A fixed deadline keeps interrupted or empty-handed rounds from extending the wait: each
        // pass polls only for the time left. A zero or negative time-out polls once without
        // waiting.
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        uint8_t report[HID_MAX_DESCRIPTOR_SIZE];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            const int wait_ms = left.count() > 0 ? static_cast<int>(left.count()) : 0;
            pollfd fds[2] = {{m_node.get(), POLLIN, 0}, {m_wake.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, wait_ms);
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return HidIo::Failed;
            }
            // The wake descriptor is looked at first, so a cancel wins over a report that is ready
            // at the same moment; that report stays queued for the next read. Reading the eventfd
            // resets its counter to zero, so several cancels before one read end just that one.
            if ((fds[1].revents & POLLIN) != 0) {
                uint64_t count = 0;
                (void)::read(m_wake.get(), &count, sizeof count);
                return HidIo::Cancelled;
            }
            if (ready == 0) {
                return HidIo::TimedOut;
            }
            if ((fds[0].revents & POLLIN) != 0) {
                const ssize_t n = ::read(m_node.get(), report, sizeof report);
                if (n < 0) {
                    // The node can turn out empty although poll reported it readable; that counts
                    // as nothing received yet, and the loop waits on.
                    if (errno == EAGAIN || errno == EINTR) {
                        continue;
                    }
                    return HidIo::Failed;
                }
                // Numbered reports keep their id in front; unnumbered ones
                // start with data.
                const size_t skip = m_numbered && n > 0 ? 1 : 0;
                // A read of 0 bytes has a skip of 0, so the subtraction cannot wrap. A 65-byte
                // numbered report gives 64 data bytes. Anything beyond `capacity` is lost, since
                // the read has already taken the whole report from the queue.
                size_t count = static_cast<size_t>(n) - skip;
                if (count > capacity) {
                    count = capacity;
                }
                std::memcpy(data, report + skip, count);
                *got = count;
                return HidIo::Ok;
            }
            // Checked after POLLIN, so a readable report is delivered before a hang-up is reported
            // as a failure.
            if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                return HidIo::Failed;
            }
        }
    }

    HidIo write(const uint8_t* report, size_t length, int timeout_ms) override
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            // The write is tried before the deadline is checked, so even a zero time-out makes one
            // attempt. A report goes out whole or not at all for the caller: a short count is a
            // failure and is not continued, as the rest would be taken for a new report. cancel()
            // does not interrupt this loop.
            const ssize_t n = ::write(m_node.get(), report, length);
            if (n == static_cast<ssize_t>(length)) {
                return HidIo::Ok;
            }
            if (n >= 0 || (errno != EAGAIN && errno != EINTR)) {
                return HidIo::Failed;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - Clock::now());
            if (left.count() <= 0) {
                return HidIo::TimedOut;
            }
            pollfd fd{m_node.get(), POLLOUT, 0};
            (void)::poll(&fd, 1, static_cast<int>(left.count()));
        }
    }

    void cancel() override
    {
        // An eventfd takes exactly eight bytes. The count stays until a read() consumes it, so a
        // cancel made while no read is waiting ends the next one.
        const uint64_t one = 1;
        (void)::write(m_wake.get(), &one, sizeof one);
    }

private:
    LinkFd m_node;
    LinkFd m_wake;
    bool m_numbered = false;
};

class HidrawBackend final : public HidBackend {
public:
    bool enumerate(std::vector<HidInterfaceInfo>* interfaces) override
    {
        interfaces->clear();
        // Declared before the search and the nodes, so it is released after them.
        UdevPtr<udev> context(udev_new());
        if (!context) {
            return false;
        }
        UdevPtr<udev_enumerate> search(udev_enumerate_new(context.get()));
        if (!search || udev_enumerate_add_match_subsystem(search.get(), "hidraw") < 0 ||
            udev_enumerate_scan_devices(search.get()) < 0) {
            return false;
        }
        udev_list_entry* entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(search.get()))
        {
            UdevPtr<udev_device> node(
                udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
            if (!node) {
                continue;
            }
            const char* devnode = udev_device_get_devnode(node.get());
            // The parent is owned by the node and released with it.
            udev_device* hid =
                udev_device_get_parent_with_subsystem_devtype(node.get(), "hid", nullptr);
            // A node that is incomplete, or vanishes during the scan, is skipped and does not fail
            // the enumeration.
            if (devnode == nullptr || hid == nullptr) {
                continue;
            }
            HidInterfaceInfo info;
            if (!parse_hid_id(udev_device_get_property_value(hid, "HID_ID"), &info.vendorId,
                              &info.productId)) {
                continue;
            }
            // The strings belong to the udev objects, so they are copied into `info` before `node`
            // is released.
            info.path = devnode;
            if (const char* uniq = udev_device_get_property_value(hid, "HID_UNIQ")) {
                info.serial = uniq;
            }
            if (udev_device* usb = udev_device_get_parent_with_subsystem_devtype(
                    node.get(), "usb", "usb_device")) {
                if (const char* bcd = udev_device_get_sysattr_value(usb, "bcdDevice")) {
                    // bcdDevice is hexadecimal text: "0100" becomes 0x0100. Without a USB parent
                    // the version stays 0.
                    info.version = static_cast<uint16_t>(std::strtoul(bcd, nullptr, 16));
                }
                // sysfs names the USB device by its port path ("1-1.2").
                if (const char* name = udev_device_get_sysname(usb)) {
                    info.usb_port_path = name;
                }
                // Covers a HID_UNIQ that is missing and one that is present but empty.
                if (info.serial.empty()) {
                    if (const char* serial = udev_device_get_sysattr_value(usb, "serial")) {
                        info.serial = serial;
                    }
                }
            }
            interfaces->push_back(std::move(info));
        }
        return true;
    }

    std::unique_ptr<HidDevice> open(const std::string& path) override
    {
        // O_NONBLOCK is what makes the loops above see EAGAIN; without it a read or write could
        // block past its time-out.
        LinkFd node(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!node) {
            return nullptr;
        }
        LinkFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake) {
            return nullptr;
        }
        return std::make_unique<HidrawDevice>(std::move(node), std::move(wake));
    }
};

BackendSwitch<HidBackend> g_switch;

}  // namespace

HidBackend& hidraw_hid_backend()
{
    static HidrawBackend backend;
    return backend;
}

HidBackend& current_hid_backend() { return g_switch.current(hidraw_hid_backend()); }

// The switch stores the bare pointer and takes no ownership, so the backend must stay alive while
// selected. Null brings back the hidraw backend.
void select_hid_backend(HidBackend* backend) { g_switch.select(backend); }

}  // namespace lirex::platform
