// A recording file as the library's playback opens it (a file from
// anywhere: another machine, another tool, a damaged disk): its raw-frame
// and settings channels found, the settings message decoded, and every
// message decoded as a raw frame and as settings, as a replay meets them.
// The MCAP reader below it has its own harness, mcap_reader.
//
// Checks: no memory fault, leak or exception; a refusal says why; a
// decoded raw frame's bytes lie inside its message.

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "api/playback_source.h"
#include "fuzz_target.h"
#include "quiet_stdout.h"
#include "record/messages.h"

namespace {

// The input as a file the reader can open by name, without touching disk.
class MemoryFile {
public:
    MemoryFile(const uint8_t* data, size_t size) : fd_(::memfd_create("recording", MFD_CLOEXEC))
    {
        LIREX_FUZZ_CHECK(fd_ >= 0);
        for (size_t done = 0; done < size;) {
            const ssize_t n = ::write(fd_, data + done, size - done);
            LIREX_FUZZ_CHECK(n > 0);
            done += static_cast<size_t>(n);
        }
    }
    ~MemoryFile() { ::close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
};

void check_raw_frame(const lirex::mcap::MessageView& m)
{
    lirex::record::RawFrameMessage frame;
    if (!lirex::record::decode(m.data, m.size, frame)) {
        return;
    }
    if (frame.size > 0) {
        LIREX_FUZZ_CHECK(frame.data >= m.data && frame.data + frame.size <= m.data + m.size);
    }
}

}  // namespace

LIREX_FUZZ_TARGET(recording_file)(const uint8_t* data, size_t size)
{
    static const bool quiet = (lirex::fuzz::quiet_stdout(), true);
    (void)quiet;
    const MemoryFile file(data, size);

    std::string why;
    const auto recording = lirex::playback::open_recording(file.path(), why);
    if (recording) {
        LIREX_FUZZ_CHECK(why.empty());
        (void)recording->reader.for_each_message([&](const lirex::mcap::MessageView& m) {
            check_raw_frame(m);
            lirex::record::SettingsMessage settings;
            (void)lirex::record::decode(m.data, m.size, settings);
            return true;
        });
    } else {
        LIREX_FUZZ_CHECK(!why.empty());
    }
    return 0;
}
