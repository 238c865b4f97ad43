/*
 * Repeats a few exchanges with a reader report by report, without the library's exported
 * functions, over whichever port the Exchange carries. The ports differ only in how a report is
 * written, awaited or taken, so the same exchange can be timed on each. Text commands go out
 * through Send, which first empties the shared reply; the answers are then appended to it until
 * the exchange can judge them. Program memory is read with a binary frame that bypasses both. A
 * timeout, a failed write or an unexpected answer makes the exchange return false.
 */
#include "floor_exchanges.h"

#include <hidapi/hidapi.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/device_io.h"

namespace rkbench {
namespace {

constexpr size_t kDataLength = kReportLength - 1;
constexpr size_t kCharsPerReport = 62;
constexpr int kMaxDrained = 4096;  // the library's bound on one drain

// The reply cleared and, with drains, waiting input thrown away.
void Discard(Exchange& exchange) {
    exchange.reply.clear();
    if (!exchange.drains) return;
    Report scratch{};
    // The bound keeps a reader that sends without pause from holding the loop forever.
    for (int i = 0; i < kMaxDrained && exchange.port.TakeWaiting(scratch); ++i) {}
}

// A command of one report: like each of the library's, it first drops what
// waits and clears the reply.
bool Send(Exchange& exchange, std::string_view text) {
    Discard(exchange);
    // Byte 0 stays 0 as the report number, byte 1 is 1, byte 2 holds the length and the text
    // starts at byte 3: "key" goes out as 0, 1, 3, 'k', 'e', 'y'.
    Report report{};
    report[1] = 1;
    report[2] = static_cast<uint8_t>(text.size());
    std::memcpy(&report[3], text.data(), std::min(text.size(), kCharsPerReport));
    return exchange.port.Write(report);
}

// ReadReply: one report, its text appended.
bool ReadReply(Exchange& exchange, int timeoutMs) {
    Report report{};
    if (!exchange.port.Read(report, timeoutMs)) return false;
    // The length is taken as signed: 200 becomes -56 and adds no text, and 63 to 127 are cut to
    // 62. The report still counts as read.
    const int count = static_cast<int8_t>(report[2]);
    if (count > 0) {
        exchange.reply.append(reinterpret_cast<const char*>(&report[3]), std::min<size_t>(count, kCharsPerReport));
    }
    return true;
}

bool Contains(const std::string& text, std::string_view word) {
    return text.find(word) != std::string::npos;
}

// Lower-case letters are refused along with everything else that is not a digit.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

bool HidapiPort::Write(const Report& report) {
    return hid_write(device_, report.data(), report.size()) == static_cast<int>(report.size());
}

bool HidapiPort::Read(Report& report, int timeoutMs) {
    // Data arrives without a report number, so it is stored from byte 1 and has the same positions
    // as in a written report. A timeout (0) and an error (-1) both give false.
    return hid_read_timeout(device_, report.data() + 1, kDataLength, timeoutMs) > 0;
}

bool HidapiPort::TakeWaiting(Report& report) {
    return hid_read_timeout(device_, report.data() + 1, kDataLength, 0) > 0;
}

bool RawPort::Write(const Report& report) {
    for (;;) {
        if (::write(fd_, report.data(), report.size()) == static_cast<ssize_t>(report.size())) return true;
        // A full queue or a signal leads to another try once the descriptor is writable, with up
        // to 1 s for each wait; other errors end the write.
        if (errno != EAGAIN && errno != EINTR) return false;
        pollfd writable{fd_, POLLOUT, 0};
        if (::poll(&writable, 1, 1000) <= 0) return false;
    }
}

bool RawPort::Read(Report& report, int timeoutMs) {
    pollfd readable{fd_, POLLIN, 0};
    return ::poll(&readable, 1, timeoutMs) > 0 && ::read(fd_, report.data() + 1, kDataLength) > 0;
}

bool RawPort::TakeWaiting(Report& report) {
    // There is no poll first, so fd_ has to be non-blocking; otherwise an empty queue would make
    // this wait.
    return ::read(fd_, report.data() + 1, kDataLength) > 0;
}

bool HidrawLayerPort::Write(const Report& report) {
    return td::platform::WriteReport(device_, report.data(), report.size(), 1000) == td::platform::IoResult::Done;
}

bool HidrawLayerPort::Read(Report& report, int timeoutMs) {
    size_t bytesRead = 0;
    return td::platform::ReadReport(device_, report.data(), report.size(), bytesRead, static_cast<uint32_t>(timeoutMs),
                                    false) == td::platform::IoResult::Done;
}

bool HidrawLayerPort::TakeWaiting(Report& report) {
    return td::platform::TakeWaitingReport(device_, report.data(), report.size());
}

bool QueryKey(Exchange& exchange) {
    if (!Send(exchange, "key") || !ReadReply(exchange, 1000)) return false;
    // A reply with EOT is not taken as the answer; it is dropped and one more report is read in
    // its place.
    if (Contains(exchange.reply, "EOT")) {
        exchange.reply.clear();
        if (!ReadReply(exchange, 1000)) return false;
    }
    return Contains(exchange.reply, "key present");
}

bool ReadSerialNumber(Exchange& exchange, long& serialNumber) {
    exchange.reply.clear();
    if (!Send(exchange, "ree")) return false;
    size_t end = std::string::npos;
    for (int attempt = 0; attempt < 6 && end == std::string::npos; ++attempt) {
        // A timeout sets end to 0, which stops the loop and then fails the check for 128.
        end = ReadReply(exchange, 50) ? exchange.reply.find("EOT") : 0;
    }
    // EOT must follow exactly 128 characters, 64 bytes in hex. With 62 characters a report, those
    // 131 characters take three reports.
    if (end != 128) return false;
    // The number is stored low byte first, at characters 64 to 67: "6500" is turned into "0065",
    // which is 101.
    const std::string digits = exchange.reply.substr(66, 2) + exchange.reply.substr(64, 2);
    serialNumber = std::strtol(digits.c_str(), nullptr, 16);
    exchange.reply.clear();
    return true;
}

// For a 32-byte page this takes 9 reports: two for each of the two key queries, two for the read
// command and its answer, one for the page index, and two for the 64 hex characters. The read that
// finds nothing adds its 100 ms.
bool ReadPage(Exchange& exchange, int page, uint8_t* data, size_t pageSize) {
    // The number of pages, then the page size: each a key query.
    if (!QueryKey(exchange)) return false;
    if (!QueryKey(exchange)) return false;
    // The prescribed read for a stale reply, which finds nothing.
    exchange.reply.clear();
    ReadReply(exchange, 100);

    if (!Send(exchange, pageSize == 32 ? "lbs" : "les") || !ReadReply(exchange, 1000)) return false;
    if (Contains(exchange.reply, "NOK")) return false;
    char index[8];
    std::snprintf(index, sizeof index, "%03d", page);
    Send(exchange, index);
    exchange.reply.clear();
    if (ReadReply(exchange, 500)) {
        while (exchange.reply.size() < 2 * pageSize && ReadReply(exchange, 500)) {}
    }
    // An "OK" ahead of the data is cut off, so 66 characters become the 64 that the next check
    // demands.
    if (exchange.reply.size() > pageSize && exchange.reply.compare(0, 2, "OK") == 0) exchange.reply.erase(0, 2);
    if (exchange.reply.size() != 2 * pageSize) return false;
    for (size_t i = 0; i < pageSize; ++i) {
        const int high = HexDigit(exchange.reply[2 * i]);
        const int low = HexDigit(exchange.reply[2 * i + 1]);
        // The bytes before a bad digit are already in data when this returns false.
        if (high < 0 || low < 0) return false;
        data[i] = static_cast<uint8_t>(high << 4 | low);
    }
    exchange.reply.clear();
    return true;
}

bool ReadProgramMemory(Exchange& exchange, uint32_t address, uint8_t* data, uint8_t count) {
    // A bootloader frame goes out without a drain.
    Report request{};
    request[1] = 1;
    request[2] = 5;
    request[3] = 0x03;
    request[4] = count;
    // The address goes out low byte first and only 24 bits of it: 0x012345 is sent as 0x45, 0x23,
    // 0x01.
    request[5] = static_cast<uint8_t>(address);
    request[6] = static_cast<uint8_t>(address >> 8);
    request[7] = static_cast<uint8_t>(address >> 16);
    Report answer{};
    if (!exchange.port.Write(request) || !exchange.port.Read(answer, 3000)) return false;
    // The answer's length includes the command byte, so 61 bytes of data are announced as 62. On a
    // mismatch data is left untouched.
    if (answer[3] != 0x03 || answer[2] != count + 1) return false;
    std::memcpy(data, &answer[4], count);
    return true;
}

}  // namespace rkbench
