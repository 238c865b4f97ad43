// Report lengths from a HID report descriptor, counted the way the core
// expects them: the longest report of each kind plus the report ID byte,
// which is there (as 0) even when the device does not number its reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace td::hidraw {

struct ReportLengths {
    int32_t input = 0;      // bytes, report ID byte included; 0: no input report
    int32_t output = 0;     // bytes, report ID byte included; 0: no output report
    int32_t feature = 0;    // bytes, report ID byte included; 0: no feature report
    bool numbered = false;  // the reports carry their report ID in front
};

// Walks the descriptor's items. Returns nullopt for a descriptor that is
// empty, truncated in the middle of an item, or malformed in a way the
// kernel's own parser refuses (report ID 0, unbalanced collections or
// push/pop, field sizes or report lengths beyond the kernel's limits).
std::optional<ReportLengths> ParseReportDescriptor(const uint8_t* data, size_t size);

}  // namespace td::hidraw
