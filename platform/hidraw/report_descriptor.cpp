/*
 * Computes the largest input and output report that a HID report descriptor declares. One pass
 * over the items keeps the current global values, with a stack for Push and Pop, and adds the bits
 * of each Input or Output item to the report id in force. Only after the pass are the bits rounded
 * to bytes and the maxima taken, as one report may be spread over many items.
 */
#include "platform/hidraw/report_descriptor.h"

#include <map>
#include <vector>

namespace lirex::platform::hidraw {
namespace {

struct GlobalState {
    uint32_t reportSize = 0;   // bits per field
    uint32_t reportCount = 0;  // fields
    uint32_t reportId = 0;
};

// Input and output are summed apart, since both directions can use the same id. Unnumbered reports
// gather under id 0.
struct ReportBits {
    uint64_t input = 0;
    uint64_t output = 0;
};

// Tags 8 and 9 mean different things in Main and Global items, so the type has to be tested before
// the tag.
enum : uint8_t {
    kTypeMain = 0,
    kTypeGlobal = 1,
    kMainInput = 8,
    kMainOutput = 9,
    kGlobalReportSize = 7,
    kGlobalReportId = 8,
    kGlobalReportCount = 9,
    kGlobalPush = 10,
    kGlobalPop = 11,
    kLongItemPrefix = 0xFE,
};

// A descriptor may declare more bits than 64 bits can count: such a
// report saturates, so it reads as too large instead of wrapping round to
// a small size that looks usable.
uint64_t add_saturated(uint64_t a, uint64_t b)
{
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

size_t whole_bytes(uint64_t bits)
{
    // Adding 7 before dividing would wrap for a saturated count. 12 bits give 1 + 1 = 2 bytes.
    return static_cast<size_t>(bits / 8 + (bits % 8 != 0 ? 1 : 0));
}

}  // namespace

bool parse_report_sizes(const uint8_t* descriptor, size_t length, ReportSizes* sizes)
{
    if (sizes == nullptr || (descriptor == nullptr && length > 0)) {
        return false;
    }
    GlobalState state;
    std::vector<GlobalState> stack;
    std::map<uint32_t, ReportBits> reports;
    bool numbered = false;

    size_t i = 0;
    while (i < length) {
        const uint8_t prefix = descriptor[i];
        // Tested first, because decoded as a short item 0xFE would pass for one with two data
        // bytes.
        if (prefix == kLongItemPrefix) {
            // 0xFE, data size, long tag, data
            if (i + 3 > length || i + 3 + descriptor[i + 1] > length) {
                return false;
            }
            const size_t dataSize = descriptor[i + 1];
            if (i + 3 + dataSize > length) {
                return false;
            }
            i += 3 + dataSize;
            continue;
        }
        // Size code 3 stands for four bytes; 0, 1 and 2 stand for themselves.
        const size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (i + 1 + dataSize > length) {
            return false;
        }
        uint32_t value = 0;
        for (size_t b = 0; b < dataSize; ++b) {
            value |= static_cast<uint32_t>(descriptor[i + 1 + b]) << (8 * b);
        }
        // Example: 0x75 is type 1, tag 7 (Report Size) with one data byte, and 0x81 is type 0, tag
        // 8 (Input).
        const uint8_t type = (prefix >> 2) & 3;
        const uint8_t tag = prefix >> 4;
        if (type == kTypeGlobal) {
            switch (tag) {
            case kGlobalReportSize: state.reportSize = value; break;
            case kGlobalReportCount: state.reportCount = value; break;
            case kGlobalReportId:
                state.reportId = value;
                numbered = true;
                break;
            case kGlobalPush: stack.push_back(state); break;
            case kGlobalPop:
                // A Pop without a matching Push leaves the state as it is.
                if (!stack.empty()) {
                    state = stack.back();
                    stack.pop_back();
                }
                break;
            default: break;
            }
        } else if (type == kTypeMain) {
            // Widened first, as 0x10000 times 0x10000 would be 0 in 32 bits. Size 8 and count 64
            // give 512 bits, or 64 bytes.
            const uint64_t bits = static_cast<uint64_t>(state.reportSize) * state.reportCount;
            if (tag == kMainInput) {
                auto& input = reports[state.reportId].input;
                input = add_saturated(input, bits);
            } else if (tag == kMainOutput) {
                auto& output = reports[state.reportId].output;
                output = add_saturated(output, bits);
            }
        }
        i += 1 + dataSize;
    }

    ReportSizes result;
    result.numbered = numbered;
    // The two maxima may come from different report ids.
    for (const auto& [id, bits] : reports) {
        const size_t in = whole_bytes(bits.input);
        const size_t out = whole_bytes(bits.output);
        if (in > result.inputBytes) {
            result.inputBytes = in;
        }
        if (out > result.outputBytes) {
            result.outputBytes = out;
        }
    }
    *sizes = result;
    return true;
}

}  // namespace lirex::platform::hidraw
