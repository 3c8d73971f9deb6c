/*
 * Drives one V4L2 capture node: lists and sets formats, streams frames through memory-mapped
 * buffers and passes queries to UVC extension units. A format has to be set before
 * start_streaming, which maps and queues the buffers, turns the stream on and starts a thread
 * running capture_loop. The sink gets each good frame on that thread, straight from the mapped
 * buffer. stop_streaming signals the eventfd, joins the thread and only then releases the buffers;
 * a stream that fails releases them on its own thread and reports the cause through end_sink_.
 * Failures are returned as negative errno values.
 */
#include "platform/v4l2/v4l2_capture_device.h"

#include <fcntl.h>
#include <linux/usb/video.h>
#include <linux/uvcvideo.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>

#include "platform/v4l2/video_sysfs.h"

namespace lirex::platform::v4l2 {
namespace {

// A request only: the driver may grant another number, and map_buffers goes by what it grants.
constexpr unsigned kBufferCount = 4;
// The capture thread looks at its stop eventfd at least this often even if
// a signal were missed; the eventfd normally wakes it at once.
constexpr int kPollSliceMs = 200;
constexpr uint64_t k100nsPerSecond = 10'000'000;

// Repeats a call that a signal interrupted and turns the result into 0 or a negative errno, so
// callers need not read errno themselves.
int xioctl(int fd, unsigned long request, void* arg)
{
    int result;
    do {
        result = ::ioctl(fd, request, arg);
    } while (result < 0 && errno == EINTR);
    return result < 0 ? -errno : 0;
}

// 1/30 s gives 1 * 10,000,000 / 30 = 333,333, rounded down. The product is taken in 64 bits
// because a numerator of 430 would already overflow 32. A zero denominator gives 0, which
// set_format takes as no rate asked for.
uint64_t interval_100ns(const v4l2_fract& interval)
{
    if (interval.denominator == 0) {
        return 0;
    }
    return static_cast<uint64_t>(interval.numerator) * k100nsPerSecond / interval.denominator;
}

}  // namespace

std::unique_ptr<V4l2CaptureDevice> V4l2CaptureDevice::open(const std::string& path,
                                                           UsbLocation usb, int* error)
{
    // Non-blocking, so that a dequeue with no frame ready returns -EAGAIN and capture_loop gets
    // back to its poll, where it can see the stop signal.
    LinkFd fd(::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        *error = -errno;
        return nullptr;
    }
    LinkFd stop_event(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!stop_event) {
        *error = -errno;
        return nullptr;
    }
    v4l2_capability cap{};
    if (const int rc = xioctl(fd.get(), VIDIOC_QUERYCAP, &cap); rc < 0) {
        *error = rc;
        return nullptr;
    }
    std::unique_ptr<V4l2CaptureDevice> device(
        new V4l2CaptureDevice(std::move(fd), std::move(stop_event), std::move(usb)));
    // One piece of hardware can have several nodes. capabilities covers them together, device_caps
    // this node alone, so a node that does not capture video is not mistaken for one that does.
    device->capabilities_ =
        (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    *error = 0;
    return device;
}

V4l2CaptureDevice::V4l2CaptureDevice(LinkFd fd, LinkFd stop_event, UsbLocation usb)
    : fd_(std::move(fd)), stop_event_(std::move(stop_event)), usb_(std::move(usb))
{
}

// Ends the thread while the descriptor and buffers it uses still exist.
V4l2CaptureDevice::~V4l2CaptureDevice() { stop_streaming(); }

int V4l2CaptureDevice::check_capture()
{
    // Both bits are required: one for the buffer type used throughout, the other for the
    // memory-mapped streaming.
    const uint32_t needed = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    return (capabilities_ & needed) == needed ? 0 : -ENOTSUP;
}

int V4l2CaptureDevice::bits_per_pixel(uint32_t fourcc, uint32_t width, uint32_t height,
                                      uint32_t* bits)
{
    // TRY_FMT lets the driver fill in the sizes without changing the format in use.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = width;
    fmt.fmt.pix.height = height;
    fmt.fmt.pix.pixelformat = fourcc;
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (const int rc = xioctl(fd_.get(), VIDIOC_TRY_FMT, &fmt); rc < 0) {
        return rc;
    }
    const v4l2_pix_format& pix = fmt.fmt.pix;
    // A 640-pixel line of 1280 bytes gives 1280 * 8 / 640 = 16 bits. Compressed formats have no
    // line length, so the driver's image size is spread over the pixels instead; that product is
    // taken in 64 bits as it can pass 32. With no usable size the answer is 0.
    if (pix.bytesperline != 0 && pix.width != 0) {
        *bits = pix.bytesperline * 8 / pix.width;
    } else if (pix.width != 0 && pix.height != 0) {
        *bits = static_cast<uint32_t>(static_cast<uint64_t>(pix.sizeimage) * 8 /
                                      (static_cast<uint64_t>(pix.width) * pix.height));
    } else {
        *bits = 0;
    }
    return 0;
}

void V4l2CaptureDevice::add_formats_for_size(const CaptureFormat& base, uint32_t fourcc,
                                             std::vector<CaptureFormat>& formats)
{
    CaptureFormat format = base;
    // A size whose depth cannot be found is still listed, with depth 0.
    if (bits_per_pixel(fourcc, format.width, format.height, &format.bits_per_pixel) < 0) {
        format.bits_per_pixel = 0;
    }
    v4l2_frmivalenum ival{};
    ival.pixel_format = fourcc;
    ival.width = format.width;
    ival.height = format.height;
    bool any = false;
    // Counts the index up until the driver refuses it, which is how the list ends. The shortest
    // interval is the highest frame rate, so a range is entered by its minimum.
    for (ival.index = 0; xioctl(fd_.get(), VIDIOC_ENUM_FRAMEINTERVALS, &ival) == 0; ++ival.index) {
        if (ival.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            format.interval_100ns = interval_100ns(ival.discrete);
            formats.push_back(format);
            any = true;
        } else {
            // A continuous or stepwise range: its fastest end.
            format.interval_100ns = interval_100ns(ival.stepwise.min);
            formats.push_back(format);
            any = true;
            break;
        }
    }
    // A driver that lists no intervals still gets one entry for the size; its interval of 0 makes
    // set_format leave the rate alone.
    if (!any) {
        format.interval_100ns = 0;
        formats.push_back(format);
    }
}

// On an error other than the end of the list, the formats found so far stay in the vector beside
// the negative result.
int V4l2CaptureDevice::list_formats(std::vector<CaptureFormat>& formats)
{
    formats.clear();
    v4l2_fmtdesc desc{};
    desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    for (desc.index = 0;; ++desc.index) {
        const int rc = xioctl(fd_.get(), VIDIOC_ENUM_FMT, &desc);
        if (rc == -EINVAL) {
            break;  // the end of the list
        }
        if (rc < 0) {
            return rc;
        }
        CaptureFormat base;
        base.plain_video = (desc.flags & V4L2_FMT_FLAG_COMPRESSED) == 0;
        // set_format gets the pixel format back from this subtype through guid_first_field, so the
        // two conversions have to stay inverse.
        base.subtype = fourcc_subtype(desc.pixelformat);

        v4l2_frmsizeenum size{};
        size.pixel_format = desc.pixelformat;
        bool any = false;
        for (size.index = 0; xioctl(fd_.get(), VIDIOC_ENUM_FRAMESIZES, &size) == 0; ++size.index) {
            any = true;
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                base.width = size.discrete.width;
                base.height = size.discrete.height;
                add_formats_for_size(base, desc.pixelformat, formats);
            } else {
                // A range of sizes: its largest.
                base.width = size.stepwise.max_width;
                base.height = size.stepwise.max_height;
                add_formats_for_size(base, desc.pixelformat, formats);
                break;
            }
        }
        if (!any) {
            // No size list: the size the driver picks for this format.
            v4l2_format fmt{};
            fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            if (xioctl(fd_.get(), VIDIOC_G_FMT, &fmt) == 0) {
                base.width = fmt.fmt.pix.width;
                base.height = fmt.fmt.pix.height;
                add_formats_for_size(base, desc.pixelformat, formats);
            }
        }
    }
    return 0;
}

int V4l2CaptureDevice::set_format(const CaptureFormat& format)
{
    if (streaming_) {
        return -EBUSY;
    }
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = format.width;
    fmt.fmt.pix.height = format.height;
    fmt.fmt.pix.pixelformat = guid_first_field(format.subtype);
    fmt.fmt.pix.field = V4L2_FIELD_ANY;
    if (const int rc = xioctl(fd_.get(), VIDIOC_S_FMT, &fmt); rc < 0) {
        return rc;
    }
    // The driver adjusts what it cannot do; anything but the listed format
    // is a refusal.
    if (fmt.fmt.pix.width != format.width || fmt.fmt.pix.height != format.height ||
        fmt.fmt.pix.pixelformat != guid_first_field(format.subtype)) {
        return -EINVAL;
    }
    if (format.interval_100ns != 0) {
        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A driver that cannot report or set a frame interval keeps its own rate, and this is not
        // a failure.
        if (xioctl(fd_.get(), VIDIOC_G_PARM, &parm) == 0 &&
            (parm.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) != 0) {
            // The interval is handed over as a fraction of a second: 333,333 / 10,000,000 is about
            // 30 frames per second. The driver may settle on a near value, which is accepted.
            parm.parm.capture.timeperframe.numerator = static_cast<uint32_t>(format.interval_100ns);
            parm.parm.capture.timeperframe.denominator = static_cast<uint32_t>(k100nsPerSecond);
            if (const int rc = xioctl(fd_.get(), VIDIOC_S_PARM, &parm); rc < 0) {
                return rc;
            }
        }
    }
    return 0;
}

// Leaves the granted buffers mapped and queued, ready for the stream to be turned on; a failure on
// the way undoes the ones already mapped.
int V4l2CaptureDevice::map_buffers()
{
    v4l2_requestbuffers request{};
    request.count = kBufferCount;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (const int rc = xioctl(fd_.get(), VIDIOC_REQBUFS, &request); rc < 0) {
        return rc;
    }
    if (request.count == 0) {
        return -ENOMEM;
    }
    for (unsigned i = 0; i < request.count; ++i) {
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        buffer.index = i;
        if (const int rc = xioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer); rc < 0) {
            unmap_buffers();
            return rc;
        }
        void* start = ::mmap(nullptr, buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(),
                             buffer.m.offset);
        if (start == MAP_FAILED) {
            const int rc = -errno;
            unmap_buffers();
            return rc;
        }
        // Recorded before it is queued, so that unmap_buffers also releases this one if queueing
        // fails. The position in buffers_ equals the driver's index, which capture_loop relies on.
        buffers_.push_back({start, buffer.length});
        if (const int rc = xioctl(fd_.get(), VIDIOC_QBUF, &buffer); rc < 0) {
            unmap_buffers();
            return rc;
        }
    }
    return 0;
}

// Unmaps first and then frees with a count of 0, since a driver may refuse to free buffers that
// are still mapped. The result is ignored because the node may already be gone, and an empty list
// is fine.
void V4l2CaptureDevice::unmap_buffers()
{
    for (const MappedBuffer& buffer : buffers_) {
        ::munmap(buffer.start, buffer.length);
    }
    buffers_.clear();
    v4l2_requestbuffers request{};
    request.count = 0;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_.get(), VIDIOC_REQBUFS, &request);
}

int V4l2CaptureDevice::start_streaming(FrameSink sink)
{
    if (streaming_) {
        return -EBUSY;
    }
    if (const int rc = map_buffers(); rc < 0) {
        return rc;
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (const int rc = xioctl(fd_.get(), VIDIOC_STREAMON, &type); rc < 0) {
        unmap_buffers();
        return rc;
    }
    // capture_loop only polls the eventfd, so the signal of an earlier stop is still set; without
    // this read the new thread would end at once. With nothing to read the call simply fails.
    uint64_t drained = 0;
    [[maybe_unused]] const auto ignored = ::read(stop_event_.get(), &drained, sizeof drained);
    // Cleared before the thread exists, because the thread may set it straight away.
    ended_by_itself_ = false;
    try {
        capture_thread_ = std::thread([this, sink = std::move(sink)] {
            // 0 means that a stop was asked for, and stop_streaming then releases the buffers.
            const int error = capture_loop(sink);
            if (error == 0) {
                return;
            }
            // Nothing will be captured into the buffers any more; only this
            // thread uses them while the stream runs.
            ended_by_itself_ = true;
            unmap_buffers();
            // Runs on the capture thread, so the handler must not call stop_streaming, which would
            // join the thread from itself. The same goes for the frame sink.
            if (end_sink_) {
                end_sink_(error);
            }
        });
    } catch (...) {
        // No thread took over the stream, so it is turned off and its buffers released here.
        xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
        unmap_buffers();
        return -EAGAIN;
    }
    // Stays true even if the stream later ends by itself: stop_streaming has to be called, to join
    // the thread, before another start is accepted.
    streaming_ = true;
    return 0;
}

int V4l2CaptureDevice::stop_streaming()
{
    if (!streaming_) {
        return 0;
    }
    const uint64_t one = 1;
    [[maybe_unused]] const auto ignored = ::write(stop_event_.get(), &one, sizeof one);
    // The join comes before the stream-off and the unmapping because the sink may still be reading
    // a mapped buffer. It also makes ended_by_itself_ final before it is read below.
    capture_thread_.join();
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    const int rc = xioctl(fd_.get(), VIDIOC_STREAMOFF, &type);
    unmap_buffers();
    streaming_ = false;
    // A stream that ended by itself has nothing left to stop; a node that
    // is gone refuses the stream-off.
    return ended_by_itself_ ? 0 : rc;
}

namespace {

// The buffer's time stamp where the driver takes it from the monotonic
// clock (uvcvideo and vivid do); the dequeue time for a driver that stamps
// otherwise or not at all.
int64_t capture_time_ns(const v4l2_buffer& buffer)
{
    if ((buffer.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK) == V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC) {
        // 2 s and 500 us become 2,000,000,000 + 500,000 = 2,000,500,000 ns.
        return int64_t{buffer.timestamp.tv_sec} * 1'000'000'000 + int64_t{buffer.timestamp.tv_usec} * 1'000;
    }
    return monotonic_now_ns();
}

}  // namespace

// Why the stream cannot go on: a node that no longer answers is gone.
int V4l2CaptureDevice::failure_cause(int error)
{
    // The capability query serves as a probe: if it answers -ENODEV that replaces the given error,
    // otherwise the error is kept.
    v4l2_capability cap{};
    return xioctl(fd_.get(), VIDIOC_QUERYCAP, &cap) == -ENODEV ? -ENODEV : error;
}

// Returns 0 when stopped and a negative errno when the stream cannot go on. Sequence counting
// starts afresh with each stream.
int V4l2CaptureDevice::capture_loop(const FrameSink& sink)
{
    last_sequence_ = 0;
    sequence_high_ = 0;
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {stop_event_.get(), POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(fds, 2, kPollSliceMs);
        if (ready < 0 && errno != EINTR) {
            return -errno;
        }
        // Checked ahead of the frames, so a steady flow of them cannot delay a stop.
        if ((fds[1].revents & POLLIN) != 0) {
            return 0;
        }
        if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return failure_cause(-EIO);
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        v4l2_buffer buffer{};
        buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        buffer.memory = V4L2_MEMORY_MMAP;
        const int rc = xioctl(fd_.get(), VIDIOC_DQBUF, &buffer);
        // The node was reported readable but has no buffer to give; this is no error, so wait
        // again.
        if (rc == -EAGAIN) {
            continue;
        }
        if (rc < 0) {
            return failure_cause(rc);
        }
        // The 32-bit sequence widened: it counts on across a wrap.
        if (buffer.sequence < last_sequence_) {
            // After 4294967295 comes 0, so 4294967296 is added and the count goes on from there.
            // The low 32 bits of sequence_high_ stay zero, which lets the two parts be joined with
            // an OR below.
            sequence_high_ += uint64_t{1} << 32;
        }
        last_sequence_ = buffer.sequence;
        // A frame the driver marks as damaged is not passed on, but its buffer is still queued
        // again; the sink can see the gap in the sequence.
        if (buffer.index < buffers_.size() && (buffer.flags & V4L2_BUF_FLAG_ERROR) == 0) {
            const size_t used = std::min<size_t>(buffer.bytesused, buffers_[buffer.index].length);
            // The data is valid only until the sink returns: the buffer then goes back to the
            // driver, which may overwrite it. The length is capped at the mapping, so the sink is
            // not sent past its end.
            sink(static_cast<const uint8_t*>(buffers_[buffer.index].start), static_cast<int32_t>(used),
                 stamp_of(sequence_high_ | buffer.sequence, capture_time_ns(buffer)));
        }
        // Without this the driver would run out of buffers after a few frames and the stream would
        // stall.
        if (const int queued = xioctl(fd_.get(), VIDIOC_QBUF, &buffer); queued < 0) {
            return failure_cause(queued);
        }
    }
}

int V4l2CaptureDevice::topology(std::vector<TopologyNode>& nodes)
{
    nodes.clear();
    // A node with no USB parent has no descriptors to read; that gives an empty list and success.
    if (usb_.device_dir.empty()) {
        return 0;
    }
    std::ifstream file(usb_.device_dir + "/descriptors", std::ios::binary);
    if (!file) {
        return -ENOENT;
    }
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
    if (file.bad()) {
        return -EIO;
    }
    nodes = parse_video_control_topology(bytes, usb_.interface_number);
    return 0;
}

// Common path of the extension unit calls. uvcvideo refuses a size that differs from the control's
// own length, which xu_length can tell beforehand.
int V4l2CaptureDevice::xu_query(uint8_t unit, uint8_t selector, uint8_t query, uint8_t* data,
                                uint16_t size)
{
    uvc_xu_control_query request{};
    request.unit = unit;
    request.selector = selector;
    request.query = query;
    request.size = size;
    request.data = data;
    return xioctl(fd_.get(), UVCIOC_CTRL_QUERY, &request);
}

int V4l2CaptureDevice::xu_get(uint8_t unit, uint8_t selector, uint8_t* data, uint16_t size)
{
    return xu_query(unit, selector, UVC_GET_CUR, data, size);
}

int V4l2CaptureDevice::xu_set(uint8_t unit, uint8_t selector, const uint8_t* data, uint16_t size)
{
    // The driver copies the value from the buffer and never writes to it.
    return xu_query(unit, selector, UVC_SET_CUR, const_cast<uint8_t*>(data), size);
}

int V4l2CaptureDevice::xu_length(uint8_t unit, uint8_t selector, uint16_t* length)
{
    // The length arrives as two bytes, low byte first: 0x00 0x02 gives 512. It is stored only when
    // the query succeeds.
    uint8_t answer[2] = {};
    if (const int rc = xu_query(unit, selector, UVC_GET_LEN, answer, sizeof answer); rc < 0) {
        return rc;
    }
    *length = static_cast<uint16_t>(answer[0] | answer[1] << 8);
    return 0;
}

}  // namespace lirex::platform::v4l2
