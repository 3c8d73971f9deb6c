#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_backend.h"
#include "platform/link_fd.h"

namespace lirex::platform::v4l2 {

// Where a video node's UVC descriptors live: the USB device's sysfs folder
// and the number of the VideoControl interface the node belongs to. Empty
// for a node without a USB parent.
struct UsbLocation {
    std::string device_dir;
    uint8_t interface_number = 0;
};

// One open V4L2 capture node, streaming through mmap buffers on a capture
// thread of its own. The thread waits in poll() on the node and a stop
// eventfd, so stop_streaming() ends it at once. When the node goes away
// (the device is unplugged) or fails, the thread unmaps the buffers, tells
// the end sink and ends; the descriptor stays until the device is closed.
class V4l2CaptureDevice final : public CaptureDevice {
public:
    static std::unique_ptr<V4l2CaptureDevice> open(const std::string& path, UsbLocation usb,
                                                   int* error);
    ~V4l2CaptureDevice() override;

    int check_capture() override;
    int list_formats(std::vector<CaptureFormat>& formats) override;
    int set_format(const CaptureFormat& format) override;
    int start_streaming(FrameSink sink) override;
    int stop_streaming() override;
    void set_end_sink(StreamEndSink sink) override { end_sink_ = std::move(sink); }
    int topology(std::vector<TopologyNode>& nodes) override;
    int xu_get(uint8_t unit, uint8_t selector, uint8_t* data, uint16_t size) override;
    int xu_set(uint8_t unit, uint8_t selector, const uint8_t* data, uint16_t size) override;
    int xu_length(uint8_t unit, uint8_t selector, uint16_t* length) override;

private:
    struct MappedBuffer {
        void* start = nullptr;
        size_t length = 0;
    };

    V4l2CaptureDevice(LinkFd fd, LinkFd stop_event, UsbLocation usb);
    int xu_query(uint8_t unit, uint8_t selector, uint8_t query, uint8_t* data, uint16_t size);
    int bits_per_pixel(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t* bits);
    void add_formats_for_size(const CaptureFormat& base, uint32_t fourcc,
                              std::vector<CaptureFormat>& formats);
    int map_buffers();
    void unmap_buffers();
    // 0 when asked to stop, else the error that ended the stream.
    int capture_loop(const FrameSink& sink);
    int failure_cause(int error);

    LinkFd fd_;
    LinkFd stop_event_;
    UsbLocation usb_;
    uint32_t capabilities_ = 0;
    std::vector<MappedBuffer> buffers_;
    std::thread capture_thread_;
    bool streaming_ = false;
    StreamEndSink end_sink_;
    // Set by the capture thread when its stream ended by itself; read once
    // it has been joined.
    bool ended_by_itself_ = false;
    // Owned by the capture thread while it runs.
    uint32_t last_sequence_ = 0;
    uint64_t sequence_high_ = 0;
};

}  // namespace lirex::platform::v4l2
