/*
 * Emulates libusb's calls in memory, with module sessions standing where the bus would be. A
 * device pointer is the address of an entry in a fixed table and a handle is the address of a
 * Connection, so both cast straight back. OUT bytes go from bulk_transfer into the handle's
 * session; replies return through the sink into a queue, from which the event loop fills the
 * submitted IN transfer and runs its callback. The host lists, opens and claims before it
 * transfers. One mutex guards the connection list and the transfer state, and it is released
 * before a session is fed or a callback runs.
 */
#include "sim/links/usb_bulk_face.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sim/control/faults.h"
#include "sim/control/module_session.h"
#include "sim/control/virtual_module.h"

namespace lirex::sim {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint16_t kVendorId = KREL_USB_VID;
// Bit 7 of a USB endpoint address gives the direction, so 0x81 and 0x01 are endpoint 1 towards the
// host and away from it.
constexpr uint8_t kBulkIn = 0x81;
constexpr uint8_t kBulkOut = 0x01;

// What the bus shows of one face of one module.
struct FaceDevice {
    uint16_t productId;
    uint8_t inEndpoint;
    uint8_t outEndpoint;
    uint8_t endpointType;
    uint32_t moduleIndex;

    VirtualModule& module() const { return module_at(moduleIndex); }
    bool is_bulk() const { return endpointType == LIBUSB_TRANSFER_TYPE_BULK; }
    // Asks the module's faults afresh on each call, so a face can vanish between being listed and
    // being opened.
    bool absent() const
    {
        ModuleFaults& faults = module().faults();
        return is_bulk() ? faults.bulk_face_absent() : faults.hid_face_absent();
    }
};

// Two faces a module, bulk first; the devices live as long as the process,
// so a device pointer handed to the host stays valid.
const std::array<FaceDevice, 2 * kMaxModules>& face_devices()
{
    static const auto devices = [] {
        std::array<FaceDevice, 2 * kMaxModules> all{};
        for (uint32_t i = 0; i < kMaxModules; ++i) {
            // Module i owns entries 2i and 2i + 1: module 1 has its bulk face at index 2 and its
            // HID face at index 3.
            all[2 * i] = {0x0003, kBulkIn, kBulkOut, LIBUSB_TRANSFER_TYPE_BULK, i};
            all[2 * i + 1] = {0x0004, 0x83, 0x04, LIBUSB_TRANSFER_TYPE_INTERRUPT, i};
        }
        return all;
    }();
    return devices;
}

const char* const kManufacturer = "KREL";
const char* const kProduct = "Lirex ToF module";

// The cast drops const only to fit libusb's pointer type; face_of puts it back, and nothing writes
// to the table through it.
libusb_device* as_device(const FaceDevice* face)
{
    return reinterpret_cast<libusb_device*>(const_cast<FaceDevice*>(face));
}
const FaceDevice& face_of(libusb_device* device)
{
    return *reinterpret_cast<const FaceDevice*>(device);
}

class BulkFace;

// One open handle: a host link with its own session.
struct Connection {
    class Sink final : public ByteSink {
    public:
        Sink(Connection& c) : m_connection(c) {}
        void send(std::span<const uint8_t> bytes) override;

    private:
        Connection& m_connection;
    };

    Connection(BulkFace& owner, const FaceDevice& device)
        : face(owner), device(device), sink(*this), session(sink, device.module())
    {
    }

    BulkFace& face;
    const FaceDevice& device;
    // Guarded by the face's mutex.
    std::deque<uint8_t> fromModule;
    // The host's transfer, borrowed from submit_transfer until finish_locked hands it back; null
    // when no read is pending.
    libusb_transfer* inFlight = nullptr;
    // Means something only while a transfer is in flight; each submit sets it anew.
    Clock::time_point deadline{};
    bool cancelled = false;
    // Set when a feed reports the lost link and not cleared afterwards: the host has to open a new
    // handle.
    bool gone = false;
    int claimed = 0;
    // One feed at a time, whichever thread writes.
    std::mutex feedMutex;
    // Declared after the queue and before the session, which holds a reference to it. Members are
    // destroyed in reverse, so the session goes first, while the sink and the queue it may still
    // write to exist.
    Sink sink;
    ModuleSession session;
};

class BulkFace final : public platform::UsbBackend {
public:
    // Not recursive: code holding it must not call into a session or a host callback, as both can
    // come back here and lock it again.
    std::mutex mutex;
    // Signalled when replies arrive, a read is cancelled or the link is lost; the event loop waits
    // on it.
    std::condition_variable changed;

    int init(libusb_context** context) override
    {
        // Contexts carry nothing here; any non-null value will do.
        *context = reinterpret_cast<libusb_context*>(this);
        return 0;
    }
    void exit(libusb_context*) override {}
    void set_log_level(libusb_context*, int) override {}

    // Lists the faces of installed modules that no fault hides, with a closing null that the
    // returned count leaves out. Entries point into the static table, so there are no device
    // references to count and freeing the list drops just the array.
    ssize_t get_device_list(libusb_context*, libusb_device*** list) override
    {
        std::vector<const FaceDevice*> present;
        const uint32_t modules = installed_modules();
        for (const FaceDevice& face : face_devices()) {
            if (face.moduleIndex < modules && !face.absent()) {
                present.push_back(&face);
            }
        }
        auto* entries = new (std::nothrow) libusb_device*[present.size() + 1];
        if (entries == nullptr) {
            return LIBUSB_ERROR_NO_MEM;
        }
        for (size_t i = 0; i < present.size(); ++i) {
            entries[i] = as_device(present[i]);
        }
        entries[present.size()] = nullptr;
        *list = entries;
        return static_cast<ssize_t>(present.size());
    }
    void free_device_list(libusb_device** list, int) override { delete[] list; }

    int get_device_descriptor(libusb_device* device, libusb_device_descriptor* d) override
    {
        const FaceDevice& face = face_of(device);
        *d = {};
        d->bLength = LIBUSB_DT_DEVICE_SIZE;
        d->bDescriptorType = LIBUSB_DT_DEVICE;
        d->bcdUSB = 0x0200;
        d->bMaxPacketSize0 = 64;
        d->idVendor = kVendorId;
        d->idProduct = face.productId;
        d->bcdDevice = 0x0100;
        // These string indexes must match the ones get_string_descriptor_ascii answers: 1
        // manufacturer, 2 product, 3 serial.
        d->iManufacturer = 1;
        d->iProduct = 2;
        d->iSerialNumber = 3;
        d->bNumConfigurations = 1;
        return 0;
    }

    int get_config_descriptor(libusb_device* device, uint8_t index,
                              libusb_config_descriptor** config) override
    {
        if (index != 0) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        const FaceDevice& face = face_of(device);
        auto owned = std::make_unique<ConfigBlock>();
        owned->endpoints[0] = endpoint(face.inEndpoint, face.endpointType);
        owned->endpoints[1] = endpoint(face.outEndpoint, face.endpointType);
        owned->setting.bLength = LIBUSB_DT_INTERFACE_SIZE;
        owned->setting.bDescriptorType = LIBUSB_DT_INTERFACE;
        owned->setting.bNumEndpoints = 2;
        owned->setting.bInterfaceClass =
            face.endpointType == LIBUSB_TRANSFER_TYPE_BULK ? LIBUSB_CLASS_VENDOR_SPEC
                                                           : LIBUSB_CLASS_HID;
        // From here the block points into itself, so it has to stay at its heap address until
        // free_config_descriptor deletes it whole.
        owned->setting.endpoint = owned->endpoints;
        owned->interface.altsetting = &owned->setting;
        owned->interface.num_altsetting = 1;
        owned->config.bLength = LIBUSB_DT_CONFIG_SIZE;
        owned->config.bDescriptorType = LIBUSB_DT_CONFIG;
        owned->config.bNumInterfaces = 1;
        owned->config.bConfigurationValue = 1;
        owned->config.interface = &owned->interface;
        // The record is the block's first member: freeing goes back to it.
        *config = &owned.release()->config;
        return 0;
    }
    void free_config_descriptor(libusb_config_descriptor* config) override
    {
        delete reinterpret_cast<ConfigBlock*>(config);
    }

    int open(libusb_device* device, libusb_device_handle** handle) override
    {
        const FaceDevice& face = face_of(device);
        // Checked again because the device pointer may come from an older list: the module count
        // or the faults can have changed since.
        if (face.moduleIndex >= installed_modules() || face.absent()) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        auto connection = std::make_unique<Connection>(*this, face);
        *handle = reinterpret_cast<libusb_device_handle*>(connection.get());
        std::lock_guard lock(mutex);
        // The list holds pointers, so the Connection, whose address is the host's handle, stays
        // put when other handles come and go.
        m_connections.push_back(std::move(connection));
        return 0;
    }
    void close(libusb_device_handle* handle) override
    {
        Connection* c = connection_of(handle);
        c->session.stop();
        // The connection is destroyed outside the face's lock: its session
        // takes its own locks on the way out, and a reply being delivered
        // holds those while it waits for the face's lock.
        std::unique_ptr<Connection> closing;
        {
            std::lock_guard lock(mutex);
            for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
                if (it->get() == c) {
                    closing = std::move(*it);
                    m_connections.erase(it);
                    break;
                }
            }
        }
    }
    int set_auto_detach_kernel_driver(libusb_device_handle*, int) override { return 0; }
    int claim_interface(libusb_device_handle* handle, int number) override
    {
        Connection* c = connection_of(handle);
        std::lock_guard lock(mutex);
        if (number != 0) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        if (c->gone) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        // Claiming twice succeeds, and one release undoes both, because this is a flag and not a
        // count.
        c->claimed = 1;
        return 0;
    }
    int release_interface(libusb_device_handle* handle, int number) override
    {
        Connection* c = connection_of(handle);
        std::lock_guard lock(mutex);
        if (number != 0 || c->claimed == 0) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        c->claimed = 0;
        return 0;
    }

    libusb_transfer* alloc_transfer(int iso_packets) override
    {
        if (iso_packets != 0) {
            return nullptr;
        }
        return new (std::nothrow) libusb_transfer{};
    }
    void free_transfer(libusb_transfer* transfer) override { delete transfer; }

    int submit_transfer(libusb_transfer* t) override
    {
        Connection* c = connection_of(t->dev_handle);
        std::lock_guard lock(mutex);
        // Replies sent before the link dropped still reach the host.
        if (c->gone && c->fromModule.empty()) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        // A HID face can be opened and claimed, yet its reads stop here: an interrupt transfer
        // fails the type test, and a bulk one differs from the device's endpoint type.
        if (c->claimed == 0 || t->endpoint != c->device.inEndpoint ||
            t->type != LIBUSB_TRANSFER_TYPE_BULK || c->device.endpointType != t->type) {
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        if (c->inFlight != nullptr) {
            return LIBUSB_ERROR_BUSY;
        }
        // Submitting only records the transfer. Even when replies are already queued, the data is
        // copied and the callback run by a later event call.
        c->inFlight = t;
        c->cancelled = false;
        // A timeout of 0 means no limit, as in libusb; the farthest time point keeps the expiry
        // test from passing.
        c->deadline = t->timeout == 0 ? Clock::time_point::max()
                                      : Clock::now() + std::chrono::milliseconds(t->timeout);
        return 0;
    }
    int cancel_transfer(libusb_transfer* t) override
    {
        // The transfer is found among the in-flight ones by address only:
        // the host may be filling its fields for the next read right now.
        std::lock_guard lock(mutex);
        for (const auto& c : m_connections) {
            if (c->inFlight == t) {
                // Only a mark: the event loop completes the transfer as cancelled and runs its
                // callback. A read that has already completed is no longer in flight and gives not
                // found.
                c->cancelled = true;
                changed.notify_all();
                return 0;
            }
        }
        return LIBUSB_ERROR_NOT_FOUND;
    }

    int handle_events_timeout_completed(libusb_context*, timeval* tv, int* completed) override
    {
        // The two parts add up: 1 s and 500000 us give a limit 1.5 s from now.
        const auto until = Clock::now() + std::chrono::seconds(tv->tv_sec) +
                           std::chrono::microseconds(tv->tv_usec);
        std::unique_lock lock(mutex);
        for (;;) {
            std::vector<libusb_transfer*> done;
            auto wake = until;
            for (const auto& c : m_connections) {
                if (libusb_transfer* t = finish_locked(*c)) {
                    done.push_back(t);
                } else if (c->inFlight != nullptr) {
                    // Sleep no longer than the nearest read deadline. With 100 ms left for the
                    // call and a read due in 30 ms, the wait ends after 30 ms and the next pass
                    // times that read out.
                    wake = std::min(wake, c->deadline);
                }
            }
            if (!done.empty()) {
                // Callbacks run unlocked because they may submit the next read, which takes this
                // mutex. finish_locked has already cleared inFlight, so that submit is not refused
                // as busy.
                lock.unlock();
                for (libusb_transfer* t : done) {
                    t->callback(t);
                }
                return 0;
            }
            // The flag's owner may have it set by a callback that another
            // thread runs (libusb's rule for a shared context).
            if ((completed != nullptr && std::atomic_ref<int>(*completed).load(std::memory_order_acquire) != 0) ||
                Clock::now() >= until) {
                return 0;
            }
            // Waking early is harmless, as the loop examines every connection again before it
            // decides anything.
            changed.wait_until(lock, wake);
        }
    }

    int bulk_transfer(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data,
                      int length, int* transferred, unsigned int) override
    {
        Connection* c = connection_of(handle);
        *transferred = 0;
        {
            // The lock covers the checks only. A reply sent during the feed takes the same mutex
            // in Sink::send, so holding it further would deadlock.
            std::lock_guard lock(mutex);
            if (c->gone) {
                return LIBUSB_ERROR_NO_DEVICE;
            }
            if (c->claimed == 0 || endpoint != c->device.outEndpoint ||
                c->device.endpointType != LIBUSB_TRANSFER_TYPE_BULK || length < 0) {
                return LIBUSB_ERROR_INVALID_PARAM;
            }
        }
        SessionState state;
        {
            std::lock_guard feeding(c->feedMutex);
            state = c->session.feed(std::span<const uint8_t>(data, static_cast<size_t>(length)));
        }
        *transferred = length;
        // The write that loses the link still reports success. Later writes fail at once, while
        // reads first drain the queued replies.
        if (state == SessionState::LinkLost) {
            std::lock_guard lock(mutex);
            c->gone = true;
            changed.notify_all();
        }
        return 0;
    }

    int get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                    unsigned char* data, int length) override
    {
        // Index 0 is USB's language table rather than a text, so it is refused along with unknown
        // indexes.
        if (index == 0 || index > 3 || length < 1) {
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        const std::string text = index == 1   ? kManufacturer
                                 : index == 2 ? kProduct
                                              : connection_of(handle)->device.module().serial();
        // One byte is kept for the closing zero: a 10-byte buffer gets "Lirex ToF", 9 characters,
        // and the return value 9 leaves the zero out.
        const int n = std::min(static_cast<int>(text.size()), length - 1);
        std::memcpy(data, text.data(), static_cast<size_t>(n));
        data[n] = 0;
        return n;
    }

    uint8_t get_bus_number(libusb_device* device) override { return face_of(device).module().usb_bus(); }
    int get_port_numbers(libusb_device* device, uint8_t* numbers, int length) override
    {
        if (length < 1) {
            return LIBUSB_ERROR_OVERFLOW;
        }
        numbers[0] = face_of(device).module().usb_port();
        return 1;
    }

private:
    struct ConfigBlock {
        libusb_config_descriptor config{};
        libusb_interface interface{};
        libusb_interface_descriptor setting{};
        libusb_endpoint_descriptor endpoints[2]{};
    };
    // Standard layout guarantees that the block and its first member share an address, which the
    // cast in free_config_descriptor relies on.
    static_assert(std::is_standard_layout_v<ConfigBlock>);

    static libusb_endpoint_descriptor endpoint(uint8_t address, uint8_t type)
    {
        libusb_endpoint_descriptor e{};
        e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        e.bDescriptorType = LIBUSB_DT_ENDPOINT;
        e.bEndpointAddress = address;
        e.bmAttributes = type;
        e.wMaxPacketSize = type == LIBUSB_TRANSFER_TYPE_BULK ? 512 : 64;
        return e;
    }

    static Connection* connection_of(libusb_device_handle* handle)
    {
        return reinterpret_cast<Connection*>(handle);
    }

    // Completes the connection's IN transfer if anything ends it now. The
    // module's replies are delivered before a lost link shows.
    libusb_transfer* finish_locked(Connection& c)
    {
        libusb_transfer* t = c.inFlight;
        if (t == nullptr) {
            return nullptr;
        }
        t->actual_length = 0;
        // The order of the tests decides the outcome. Cancelling comes before data, and the queued
        // bytes then stay for the next read; data comes before an expired deadline, so a late
        // reply is still delivered.
        if (c.cancelled) {
            t->status = LIBUSB_TRANSFER_CANCELLED;
        } else if (!c.fromModule.empty()) {
            // A read takes what is there, up to its length: with 700 bytes queued and room for
            // 512, it completes with 512 and leaves 188 for the next one.
            const size_t n = std::min(c.fromModule.size(), static_cast<size_t>(t->length));
            std::copy_n(c.fromModule.begin(), n, t->buffer);
            c.fromModule.erase(c.fromModule.begin(), c.fromModule.begin() + static_cast<long>(n));
            t->actual_length = static_cast<int>(n);
            t->status = LIBUSB_TRANSFER_COMPLETED;
        } else if (c.gone) {
            t->status = LIBUSB_TRANSFER_NO_DEVICE;
        } else if (Clock::now() >= c.deadline) {
            t->status = LIBUSB_TRANSFER_TIMED_OUT;
        } else {
            return nullptr;
        }
        c.inFlight = nullptr;
        c.cancelled = false;
        return t;
    }

    std::list<std::unique_ptr<Connection>> m_connections;
};

// Appends to one byte stream without marking where a reply ends, so a single read can return the
// tail of one reply and the start of another. The caller must not hold the face's mutex.
void Connection::Sink::send(std::span<const uint8_t> bytes)
{
    std::lock_guard lock(m_connection.face.mutex);
    m_connection.fromModule.insert(m_connection.fromModule.end(), bytes.begin(), bytes.end());
    m_connection.face.changed.notify_all();
}

}  // namespace

platform::UsbBackend& usb_bulk_face()
{
    // Never destroyed: ports built on it may still be closed by the
    // transport's unload-time cleanup after other statics have gone.
    static BulkFace& face = *new BulkFace();
    return face;
}

}  // namespace lirex::sim
