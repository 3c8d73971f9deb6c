/*
 * Stands in for the USB library in port tests: lookups read a vector of device descriptions, and
 * what a call hands out raises a counter that the matching release lowers. Devices and handles are
 * addresses of that vector's elements cast to libusb's opaque types, so the vector must not be
 * resized while a port holds a list or handle. A submitted transfer sits in a single slot until
 * event handling finds it cancelled, unplugged, answered or overdue, then runs its callback on the
 * thread handling events. One mutex guards slot, queue and flags, and a condition variable wakes
 * the waiting thread when a test changes them.
 */
#pragma once

// A USB bus in memory behind the UsbBackend seam: devices with their
// descriptors, one bulk IN transfer at a time completed from queued bytes,
// bulk OUT writes recorded, unplugging, and counts of everything the port
// must give back.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/usb_backend.h"

namespace lirex::test {

// A default device has no endpoints; module_device supplies the usual pair. Every interface and
// alternate setting of a device reports this same endpoint list.
struct FakeUsbDevice {
    uint16_t vendorId = KREL_USB_VID;
    uint16_t productId = 0x0003;
    uint8_t configurations = 1;
    uint8_t interfaces = 1;
    int altSettings = 1;
    std::vector<libusb_endpoint_descriptor> endpoints;
    std::map<uint8_t, std::string> strings;  // index -> text
    // Index into strings. In USB, 0 means the device has no serial number string.
    uint8_t iSerialNumber = 0;
};

// Bit 7 of the address gives the direction: 0x81 is IN endpoint 1, 0x02 is OUT endpoint 2.
inline libusb_endpoint_descriptor endpoint(uint8_t address, uint8_t type)
{
    libusb_endpoint_descriptor e{};
    e.bLength = LIBUSB_DT_ENDPOINT_SIZE;
    e.bDescriptorType = LIBUSB_DT_ENDPOINT;
    e.bEndpointAddress = address;
    e.bmAttributes = type;
    e.wMaxPacketSize = 512;
    return e;
}

inline FakeUsbDevice module_device(uint16_t product = 0x0003)
{
    FakeUsbDevice d;
    d.productId = product;
    d.endpoints = {endpoint(0x81, LIBUSB_TRANSFER_TYPE_BULK), endpoint(0x02, LIBUSB_TRANSFER_TYPE_BULK)};
    return d;
}

// Tests set the public switches directly, without the mutex, so set them while no other thread is
// using the bus.
class FakeUsbBackend final : public platform::UsbBackend {
public:
    using Clock = std::chrono::steady_clock;

    std::vector<FakeUsbDevice> devices;
    bool failInit = false;
    bool failClaim = false;
    bool failOpen = false;
    bool failAlloc = false;
    bool failRelease = false;  // the release is refused, but the claim ends
    // Counted down by one per failed call: 1 fails a single call and the next one works again.
    int failEvents = 0;        // handle_events calls that fail
    // Stays in force for later writes until a test sets it back to 0. A write refused this way is
    // not recorded.
    int writeResult = 0;       // libusb result of the next bulk OUT
    bool timedOutWithData = false;  // an IN transfer times out after part of its bytes

    // Queues bytes for the next IN transfer.
    void push_in(std::vector<uint8_t> bytes)
    {
        std::lock_guard lock(m_mutex);
        m_in.push_back(std::move(bytes));
        // Wakes event handling that is already waiting, so a read in progress gets the bytes
        // without sitting out its deadline.
        m_changed.notify_all();
    }
    // There is no way back: m_gone is not cleared again, so later submissions and writes are
    // refused too.
    void unplug()
    {
        std::lock_guard lock(m_mutex);
        m_gone = true;
        m_changed.notify_all();
    }
    std::vector<std::vector<uint8_t>> written()
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }
    // Stays -1 until a device is opened, then holds the position of the last one opened; closing
    // does not reset it.
    int opened_index() const { return m_openedIndex; }
    // Lets a test wait until a read on another thread has submitted its transfer before it cancels
    // or unplugs.
    bool in_flight()
    {
        std::lock_guard lock(m_mutex);
        return m_flight != nullptr;
    }
    // Everything handed out and not yet given back.
    int outstanding() const
    {
        // Contexts and configuration descriptors have no getter of their own and show up only in
        // this sum.
        return m_contexts + m_lists + m_configs + m_handles + m_transfers + m_claims;
    }
    int handles() const { return m_handles; }
    int claims() const { return m_claims; }
    int transfers() const { return m_transfers; }
    int lists() const { return m_lists; }
    int init_calls() const { return m_initCalls; }

    int init(libusb_context** context) override
    {
        // Counted before the failure check, so a refused start is still an attempt.
        ++m_initCalls;
        if (failInit) {
            return LIBUSB_ERROR_OTHER;
        }
        // From here the caller owes one exit. The context is just this object's address as a
        // non-null token; no method reads through it.
        ++m_contexts;
        *context = reinterpret_cast<libusb_context*>(this);
        return 0;
    }
    void exit(libusb_context*) override { --m_contexts; }
    void set_log_level(libusb_context*, int) override {}

    ssize_t get_device_list(libusb_context*, libusb_device*** list) override
    {
        // One extra slot holds the null pointer that ends a libusb device list. Two devices need
        // three slots, yet the returned count is 2.
        auto* entries = new libusb_device*[devices.size() + 1];
        for (size_t i = 0; i < devices.size(); ++i) {
            entries[i] = reinterpret_cast<libusb_device*>(&devices[i]);
        }
        entries[devices.size()] = nullptr;
        *list = entries;
        ++m_lists;
        return static_cast<ssize_t>(devices.size());
    }
    // The unreference flag is ignored because the entries point into the devices vector and own
    // nothing.
    void free_device_list(libusb_device** list, int) override
    {
        delete[] list;
        --m_lists;
    }
    int get_device_descriptor(libusb_device* device, libusb_device_descriptor* d) override
    {
        const FakeUsbDevice& dev = *reinterpret_cast<FakeUsbDevice*>(device);
        *d = {};
        d->bLength = LIBUSB_DT_DEVICE_SIZE;
        d->bDescriptorType = LIBUSB_DT_DEVICE;
        d->idVendor = dev.vendorId;
        d->idProduct = dev.productId;
        d->bNumConfigurations = dev.configurations;
        d->iSerialNumber = dev.iSerialNumber;
        return 0;
    }
    // The configuration index is ignored: any index yields the same tree, built on the heap and
    // owned by the caller until free_config_descriptor.
    int get_config_descriptor(libusb_device* device, uint8_t,
                              libusb_config_descriptor** config) override
    {
        const FakeUsbDevice& dev = *reinterpret_cast<FakeUsbDevice*>(device);
        auto* c = new libusb_config_descriptor{};
        c->bNumInterfaces = dev.interfaces;
        auto* interfaces = new libusb_interface[dev.interfaces]{};
        for (int i = 0; i < dev.interfaces; ++i) {
            auto* settings = new libusb_interface_descriptor[dev.altSettings]{};
            for (int a = 0; a < dev.altSettings; ++a) {
                settings[a].bNumEndpoints = static_cast<uint8_t>(dev.endpoints.size());
                // Borrowed from the device's vector, which is why free_config_descriptor deletes
                // the settings but not the endpoints.
                settings[a].endpoint = dev.endpoints.data();
            }
            interfaces[i].altsetting = settings;
            interfaces[i].num_altsetting = dev.altSettings;
        }
        c->interface = interfaces;
        *config = c;
        ++m_configs;
        return 0;
    }
    void free_config_descriptor(libusb_config_descriptor* c) override
    {
        // bNumInterfaces is the only record of how many setting arrays exist, so the caller must
        // not have changed it.
        for (int i = 0; i < c->bNumInterfaces; ++i) {
            delete[] c->interface[i].altsetting;
        }
        delete[] c->interface;
        delete c;
        --m_configs;
    }

    int open(libusb_device* device, libusb_device_handle** handle) override
    {
        // Refused before anything is counted, so a failed open leaves no handle to close and the
        // opened index as it was.
        if (failOpen) {
            return LIBUSB_ERROR_ACCESS;
        }
        // Pointer subtraction turns the device's address back into its position: the third element
        // gives 2.
        m_openedIndex = static_cast<int>(reinterpret_cast<FakeUsbDevice*>(device) - devices.data());
        *handle = reinterpret_cast<libusb_device_handle*>(device);
        ++m_handles;
        return 0;
    }
    void close(libusb_device_handle*) override { --m_handles; }
    int set_auto_detach_kernel_driver(libusb_device_handle*, int) override
    {
        // libusb gives this answer where kernel drivers cannot be detached, so a port that took it
        // as fatal could not open here.
        return LIBUSB_ERROR_NOT_SUPPORTED;
    }
    int claim_interface(libusb_device_handle*, int) override
    {
        if (failClaim) {
            return LIBUSB_ERROR_BUSY;
        }
        ++m_claims;
        return 0;
    }
    int release_interface(libusb_device_handle*, int) override
    {
        --m_claims;
        return failRelease ? LIBUSB_ERROR_NO_DEVICE : 0;
    }

    // The number of isochronous packets is ignored, since bulk transfers have none.
    libusb_transfer* alloc_transfer(int) override
    {
        if (failAlloc) {
            return nullptr;
        }
        ++m_transfers;
        return new libusb_transfer{};
    }
    void free_transfer(libusb_transfer* t) override
    {
        delete t;
        --m_transfers;
    }
    // Does not run the callback, even if bytes are already queued; that waits for the next event
    // handling call.
    int submit_transfer(libusb_transfer* t) override
    {
        std::lock_guard lock(m_mutex);
        if (m_gone) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        m_flight = t;
        // Drops a cancellation left over from an earlier transfer, which would otherwise end this
        // one at once.
        m_cancelled = false;
        // The timeout counts from submission: with 20 ms, event handling entered 5 ms later has 15
        // ms left.
        m_deadline = Clock::now() + std::chrono::milliseconds(t->timeout);
        return 0;
    }
    // Only marks the transfer. The cancelled status and the callback come from event handling, so
    // the caller must keep handling events before it frees the transfer. One that has already
    // finished gives NOT_FOUND.
    int cancel_transfer(libusb_transfer* t) override
    {
        std::lock_guard lock(m_mutex);
        if (m_flight != t) {
            return LIBUSB_ERROR_NOT_FOUND;
        }
        m_cancelled = true;
        m_changed.notify_all();
        return 0;
    }
    // Finishes at most one transfer per call. It returns 0 as well when the time in tv runs out,
    // so the caller has to look at its own completed flag to tell the two apart.
    int handle_events_timeout_completed(libusb_context*, timeval* tv, int* completed) override
    {
        std::unique_lock lock(m_mutex);
        // Fails before looking at the transfer, which stays in flight; the caller still has to
        // cancel it and handle events again.
        if (failEvents > 0) {
            --failEvents;
            return LIBUSB_ERROR_OTHER;
        }
        const auto until = Clock::now() + std::chrono::seconds(tv->tv_sec) +
                           std::chrono::microseconds(tv->tv_usec);
        for (;;) {
            if (libusb_transfer* done = complete_locked()) {
                // Unlocked first because the callback is the port's code: if it called back into
                // this bus, for example to submit again, the non-recursive mutex would deadlock.
                lock.unlock();
                done->callback(done);
                return 0;
            }
            // Checked after complete_locked, so even a zero tv finishes a transfer that is ready.
            if (*completed != 0 || Clock::now() >= until) {
                return 0;
            }
            // Sleeps to the earlier limit: with 60 ms left in tv and a transfer due in 20 ms, it
            // wakes after 20 and the next pass reports the timeout. Early wakes just go round the
            // loop again.
            const auto wake = m_flight != nullptr ? std::min(until, m_deadline) : until;
            m_changed.wait_until(lock, wake);
        }
    }
    // Models the OUT direction only: whatever the endpoint address, data is read and recorded. The
    // full length goes through in one call and the timeout is ignored.
    int bulk_transfer(libusb_device_handle*, unsigned char endpoint, unsigned char* data,
                      int length, int* transferred, unsigned int) override
    {
        std::lock_guard lock(m_mutex);
        if (m_gone) {
            return LIBUSB_ERROR_NO_DEVICE;
        }
        if (writeResult != 0) {
            return writeResult;
        }
        lastOutEndpoint = endpoint;
        m_written.emplace_back(data, data + length);
        *transferred = length;
        return 0;
    }
    int get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                    unsigned char* data, int length) override
    {
        // open returned the device's own address as the handle, so no table of handles is needed.
        const FakeUsbDevice& dev = *reinterpret_cast<FakeUsbDevice*>(handle);
        auto it = dev.strings.find(index);
        if (it == dev.strings.end()) {
            return LIBUSB_ERROR_INVALID_PARAM;
        }
        // Keeps one byte for the closing zero: "KR-0042" has 7 characters, so a buffer of 4 gets 3
        // of them and 3 is returned. length must be at least 1.
        const int n = std::min<int>(static_cast<int>(it->second.size()), length - 1);
        std::copy_n(it->second.begin(), n, data);
        data[n] = 0;
        return n;
    }

    unsigned char lastOutEndpoint = 0;

private:
    // The in-flight transfer, finished if anything ends it now.
    libusb_transfer* complete_locked()
    {
        // The caller must hold m_mutex.
        libusb_transfer* t = m_flight;
        if (t == nullptr) {
            return nullptr;
        }
        // The order decides when several ends meet: cancelling beats unplugging, which beats
        // queued bytes, which beat the deadline. Bytes found in the queue are therefore delivered
        // even if the deadline has just passed.
        if (m_cancelled) {
            t->status = LIBUSB_TRANSFER_CANCELLED;
        } else if (m_gone) {
            t->status = LIBUSB_TRANSFER_NO_DEVICE;
        } else if (!m_in.empty()) {
            auto bytes = std::move(m_in.front());
            m_in.pop_front();
            // One queued vector answers one transfer and its surplus is dropped: 10 bytes for a
            // transfer of 6 deliver 6, and the next transfer starts on the next vector.
            const size_t n = std::min<size_t>(bytes.size(), static_cast<size_t>(t->length));
            std::copy_n(bytes.begin(), n, t->buffer);
            t->actual_length = static_cast<int>(n);
            t->status = timedOutWithData ? LIBUSB_TRANSFER_TIMED_OUT : LIBUSB_TRANSFER_COMPLETED;
        } else if (Clock::now() >= m_deadline) {
            t->actual_length = 0;
            t->status = LIBUSB_TRANSFER_TIMED_OUT;
        } else {
            return nullptr;
        }
        // Emptied before the callback runs, so the callback finds the slot free.
        m_flight = nullptr;
        return t;
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::vector<uint8_t>> m_in;
    std::vector<std::vector<uint8_t>> m_written;
    // Not owned: the transfer is deleted only through free_transfer.
    libusb_transfer* m_flight = nullptr;
    bool m_cancelled = false;
    bool m_gone = false;
    Clock::time_point m_deadline{};
    int m_openedIndex = -1;
    // The counters below change without the mutex, so calls that hand out or give back must not
    // overlap.
    int m_contexts = 0;
    int m_initCalls = 0;
    int m_lists = 0;
    int m_configs = 0;
    int m_handles = 0;
    int m_transfers = 0;
    int m_claims = 0;
};

}  // namespace lirex::test
