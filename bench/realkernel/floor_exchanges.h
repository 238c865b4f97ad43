// The library's exchanges done by hand: the same output reports, the same
// reads with the same time-outs, and (when asked) the same drains of waiting
// input before each command, over hidapi, the bare hidraw node, or the
// library's own hidraw layer without the core above it. They are the floor
// the library is measured against.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

struct hid_device_;
namespace td::platform {
struct Device;
}

namespace rkbench {

constexpr size_t kReportLength = 65;  // byte 0 the report ID (0), data from byte 1
using Report = std::array<uint8_t, kReportLength>;

// One way of moving reports over the reader's node.
class ReportPort {
  public:
    virtual ~ReportPort() = default;
    virtual bool Write(const Report& report) = 0;
    // One report into `report` (byte 0 left 0); false when none came in time.
    virtual bool Read(Report& report, int timeoutMs) = 0;
    // One report that is already waiting, without waiting; false when none.
    virtual bool TakeWaiting(Report& report) = 0;
};

// hidapi on a node it opened (blocking, as hidapi opens it).
class HidapiPort : public ReportPort {
  public:
    explicit HidapiPort(hid_device_* device) : device_(device) {}
    bool Write(const Report& report) override;
    bool Read(Report& report, int timeoutMs) override;
    bool TakeWaiting(Report& report) override;

  private:
    hid_device_* device_;
};

// read, write and poll on a non-blocking descriptor of the node.
class RawPort : public ReportPort {
  public:
    explicit RawPort(int fd) : fd_(fd) {}
    bool Write(const Report& report) override;
    bool Read(Report& report, int timeoutMs) override;
    bool TakeWaiting(Report& report) override;

  private:
    int fd_;
};

// The library's hidraw layer on a device it opened.
class HidrawLayerPort : public ReportPort {
  public:
    explicit HidrawLayerPort(td::platform::Device* device) : device_(device) {}
    bool Write(const Report& report) override;
    bool Read(Report& report, int timeoutMs) override;
    bool TakeWaiting(Report& report) override;

  private:
    td::platform::Device* device_;
};

// A port, whether it drains before commands, and the reply text collected.
struct Exchange {
    ReportPort& port;
    bool drains;
    std::string reply;
};

// The text exchanges of the ordinary firmware and one bootloader frame, each
// as the library performs it. False when the reader's answer is not the
// expected one.
bool QueryKey(Exchange& exchange);                                            // "key", one reply
bool ReadSerialNumber(Exchange& exchange, long& serialNumber);                // "ree", three replies
bool ReadPage(Exchange& exchange, int page, uint8_t* data, size_t pageSize);  // key twice, "lbs", the page
bool ReadProgramMemory(Exchange& exchange, uint32_t address, uint8_t* data, uint8_t count);

}  // namespace rkbench
