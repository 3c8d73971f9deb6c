// The HID report descriptor the kernel hands over (HIDIOCGRDESC), at most
// 4096 bytes, into the report lengths of the HID port.
//
// Checks: the parse fails exactly for a descriptor whose last item runs
// past its end; on success the sizes are those of a separate walk of the
// items in exact (128-bit) arithmetic (a report beyond 64 bits of bit
// count reads as 2^64 - 1 bits, never as a small one), and numbered reports are reported
// exactly when a Report ID item occurs.

#include <map>
#include <vector>

#include "fuzz_target.h"
#include "platform/hidraw/report_descriptor.h"

namespace {

using Wide = unsigned __int128;

struct Expected {
    bool complete = true;
    bool numbered = false;
    Wide input = 0;
    Wide output = 0;
};

Expected walk(const uint8_t* d, size_t length)
{
    struct Globals {
        uint32_t size = 0, count = 0, id = 0;
    } g;
    std::vector<Globals> stack;
    std::map<uint32_t, std::pair<Wide, Wide>> bits;
    Expected e;
    size_t i = 0;
    while (i < length) {
        if (d[i] == 0xFE) {
            if (i + 2 >= length || i + 3 + d[i + 1] > length) {
                e.complete = false;
                return e;
            }
            i += 3 + d[i + 1];
            continue;
        }
        const size_t n = (d[i] & 3) == 3 ? 4 : (d[i] & 3);
        if (i + 1 + n > length) {
            e.complete = false;
            return e;
        }
        uint32_t v = 0;
        for (size_t b = 0; b < n; ++b) {
            v |= uint32_t{d[i + 1 + b]} << (8 * b);
        }
        const int type = (d[i] >> 2) & 3;
        const int tag = d[i] >> 4;
        if (type == 1) {
            if (tag == 7) g.size = v;
            if (tag == 9) g.count = v;
            if (tag == 8) {
                g.id = v;
                e.numbered = true;
            }
            if (tag == 10) stack.push_back(g);
            if (tag == 11 && !stack.empty()) {
                g = stack.back();
                stack.pop_back();
            }
        } else if (type == 0 && (tag == 8 || tag == 9)) {
            auto& [in, out] = bits[g.id];
            (tag == 8 ? in : out) += Wide{g.size} * g.count;
        }
        i += 1 + n;
    }
    // A report of more bits than 64 bits count is taken as the most they do.
    const auto bytes = [](Wide b) {
        b = std::min(b, Wide{UINT64_MAX});
        return (b + 7) / 8;
    };
    for (const auto& [id, io] : bits) {
        e.input = std::max(e.input, bytes(io.first));
        e.output = std::max(e.output, bytes(io.second));
    }
    return e;
}

}  // namespace

LIREX_FUZZ_TARGET(hid_report_descriptor)(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    const std::vector<uint8_t> descriptor(data, data + size);
    lirex::platform::hidraw::ReportSizes sizes;
    const bool ok = lirex::platform::hidraw::parse_report_sizes(descriptor.data(), descriptor.size(), &sizes);
    const Expected e = walk(data, size);
    LIREX_FUZZ_CHECK(ok == e.complete);
    if (ok) {
        LIREX_FUZZ_CHECK(sizes.numbered == e.numbered);
        LIREX_FUZZ_CHECK(Wide{sizes.inputBytes} == e.input);
        LIREX_FUZZ_CHECK(Wide{sizes.outputBytes} == e.output);
    }
    return 0;
}
