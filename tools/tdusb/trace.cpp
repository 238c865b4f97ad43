/*
 * Prints each report the library's monitor hands over as one line on standard error, and stars out
 * the text of reports that carry a secret. SecretInTrace arms the shared secretState, TraceReport
 * moves it on at the next report sent, and FormatTraceReport does the masking. There is one state
 * for the whole process, so two SecretInTrace values must not overlap: the first to go would end
 * the masking for both.
 */
#include "trace.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

namespace tdusb {
namespace {

const auto kStart = std::chrono::steady_clock::now();
std::mutex traceOutput;

// How SecretInTrace treats the next report sent.
enum SecretState : int { kNoSecret, kCommandNext, kSecretNext };
std::atomic<int> secretState{kNoSecret};

constexpr int32_t kTextOffset = 3;  // text reports: byte 2 counts the characters from byte 3
constexpr int32_t kMaxTextLength = 62;

bool Printable(uint8_t c) {
    return c >= 0x20 && c < 0x7F;
}

// One line for a report; `masked` replaces its text characters by '*'.
std::string FormatTraceReport(const uint8_t* report, int32_t length, int32_t direction, bool masked) {
    // Read as signed, so a count byte of 0x80 or more turns negative and means no text. A count of
    // 5 needs a length of at least 8.
    int32_t textLength = length > 2 ? static_cast<int8_t>(report[2]) : 0;
    if (textLength < 0 || textLength > kMaxTextLength || kTextOffset + textLength > length) textLength = 0;
    auto inText = [&](int32_t i) { return i >= kTextOffset && i < kTextOffset + textLength; };

    // Trailing zero bytes are the padding of the fixed report length.
    int32_t shown = length;
    while (shown > kTextOffset && report[shown - 1] == 0) --shown;

    std::string line = fmt::format("{} {:2} bytes:", direction == 1 ? "sent" : "recv", length);
    for (int32_t i = 0; i < shown; ++i) {
        line += masked && inText(i) ? std::string(" **") : fmt::format(" {:02X}", report[i]);
    }
    // A 64-byte report whose last 56 bytes are zero ends in "+56 x 00".
    if (shown < length) line += fmt::format(" +{} x 00", length - shown);

    bool text = textLength > 0;
    // One unprintable character is enough to leave out the quoted text.
    for (int32_t i = kTextOffset; text && i < kTextOffset + textLength; ++i) text = Printable(report[i]);
    if (text) {
        line += "  \"";
        for (int32_t i = kTextOffset; i < kTextOffset + textLength; ++i) {
            line += masked ? '*' : static_cast<char>(report[i]);
        }
        line += '"';
    }
    return line;
}

}  // namespace

void TD_CALL TraceReport(const uint8_t* report, int32_t length, int32_t direction) {
    bool masked = false;
    if (direction == 1) {
        int expected = kCommandNext;
        // The first report sent finds kCommandNext, swaps in kSecretNext and prints unmasked. For
        // later ones the exchange fails and stores the actual state in `expected`, so they are
        // masked until ~SecretInTrace resets it.
        if (!secretState.compare_exchange_strong(expected, kSecretNext)) masked = expected == kSecretNext;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStart).count();
    const std::string line = report != nullptr && length > 0
                                 ? FormatTraceReport(report, length, direction, masked)
                                 : fmt::format("{} an empty report", direction == 1 ? "sent" : "recv");
    // Taken once the line is ready, so it covers only the printing and keeps lines from different
    // threads apart.
    std::lock_guard lock(traceOutput);
    fmt::print(stderr, "[{:10.6f}] {}\n", seconds, line);
    std::fflush(stderr);
}

SecretInTrace::SecretInTrace() {
    secretState = kCommandNext;
}
SecretInTrace::~SecretInTrace() {
    secretState = kNoSecret;
}

}  // namespace tdusb
