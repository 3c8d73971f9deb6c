// The MCAP reader, on recordings from anywhere: a file that was cut off,
// damaged or made by another tool.
//
// Checks: opening never reads outside the file; what it reports of the
// file stays within it; walking the messages, verifying and reading the
// attachments end (with a result) on any input.

#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fuzz_target.h"
#include "record/mcap/reader.h"

LIREX_FUZZ_TARGET(mcap_reader)(const uint8_t* data, size_t size)
{
    // The reader maps a file; a memory file holds the input.
    const int fd = memfd_create("mcap", MFD_CLOEXEC);
    LIREX_FUZZ_CHECK(fd >= 0);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        LIREX_FUZZ_CHECK(n > 0);
        written += static_cast<size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    lirex::mcap::Reader reader;
    if (reader.open(path).ok()) {
        LIREX_FUZZ_CHECK(reader.file_size() == size);
        LIREX_FUZZ_CHECK(reader.readable_end() <= size);
        uint64_t messages = 0;
        (void)reader.for_each_message([&](const lirex::mcap::MessageView& m) {
            LIREX_FUZZ_CHECK(m.data != nullptr || m.size == 0);
            ++messages;
            return messages < 100000;
        });
        (void)reader.verify();
        std::vector<uint8_t> attachment;
        for (const auto& a : reader.attachments())
            (void)reader.read_attachment(a, attachment);
        if (!reader.cut() && reader.problems().empty())
            LIREX_FUZZ_CHECK(reader.readable_end() == size);
    }
    ::close(fd);
    return 0;
}
