#pragma once

#include <cstddef>
#include <cstdint>

namespace lirex::platform::hidraw {

// Largest input and output report of a HID report descriptor, in data
// bytes (without a report-id byte), and whether the reports are numbered.
struct ReportSizes {
    size_t inputBytes = 0;
    size_t outputBytes = 0;
    bool numbered = false;
};

// Walks the descriptor's items (short and long), sums Report Size times
// Report Count of every Input and Output item per report id and keeps the
// largest report of each direction. False for a truncated item.
bool parse_report_sizes(const uint8_t* descriptor, size_t length, ReportSizes* sizes);

}  // namespace lirex::platform::hidraw
