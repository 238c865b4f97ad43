// Discovery: brings the registry up to date with the readers attached.
#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/channel.h"
#include "core/diagnostics.h"
#include "core/discovery.h"
#include "core/registry.h"
#include "core/serial_number.h"
#include "support/immortal.h"

namespace td {
namespace {

constexpr uint16_t kReaderVendorId = 0x04D8;
constexpr uint16_t kReaderProductId = 0xFE2B;
constexpr size_t kProductStringLimit = 128;  // bytes, terminator included
constexpr uint32_t kGreetingReplyTimeoutMs = 1000;

// Scans run one at a time: each marks every record and removes the ones it
// did not find, so two at once would remove each other's readers. First in
// the lock order (core/device_record.h).
struct ScanLock {
    std::recursive_mutex mutex;
};

// A property text of the system's: its first 255 bytes, the rest zero.
void CopyPropertyText(const std::optional<std::string>& text, char (&field)[255]) {
    std::memset(field, 0, sizeof field);
    if (text) std::memcpy(field, text->data(), std::min(text->size(), sizeof field));
}

void CopyProductString(platform::Device* device, uint16_t (&field)[128]) {
    std::memset(field, 0, sizeof field);
    std::u16string text;
    if (!platform::GetProductString(device, text, kProductStringLimit)) return;
    const size_t units = std::min(text.size(), std::size(field) / 2 - 1);
    for (size_t i = 0; i < units; ++i) field[i] = static_cast<uint16_t>(text[i]);
}

bool IsReader(const platform::HidAttributes& attributes) {
    return attributes.vendorId == kReaderVendorId && attributes.productId == kReaderProductId;
}

// Whether the library's report buffers hold the device's reports whole.
bool ReportsFit(const DeviceRecord& record) {
    const auto fits = [](int32_t length) {
        return length >= 0 && static_cast<size_t>(length) <= platform::kMaxReportLength;
    };
    return fits(record.inputReportLength) && fits(record.outputReportLength);
}

// Another program's device: neither opened nor entered.
std::unique_ptr<DeviceRecord> PassOverNonReader(const std::string& path, const platform::HidAttributes& attributes) {
    Diagnose(DiagnosticLevel::Information, "scan: %s passed over: vendor %04X, product %04X is no reader", path.c_str(),
             attributes.vendorId, attributes.productId);
    return nullptr;
}

// Opens, describes and closes one interface that is not known yet. Returns
// the filled template for a reader, null for anything else, a device with a
// reader's IDs but reports longer than the library holds among them. An
// interface whose IDs enumeration gave is opened only when they are a
// reader's, so a scan never takes another program's device.
std::unique_ptr<DeviceRecord> DescribeNewInterface(const platform::InterfaceInfo& info) {
    if (info.attributes && !IsReader(*info.attributes)) return PassOverNonReader(info.path, *info.attributes);
    auto record = std::make_unique<DeviceRecord>();
    DeviceListEntry entry{};
    CopyPropertyText(info.friendlyName, entry.friendlyName);
    CopyPropertyText(info.deviceDescription, entry.deviceDescription);

    platform::Device* const device = platform::OpenDevice(info.path, platform::Access::ReadWrite);
    if (device == nullptr) {
        DiagnoseWithIoFailure(DiagnosticLevel::Warnings, "scan: %s passed over", info.path.c_str());
        return nullptr;
    }
    platform::HidAttributes attributes;
    platform::GetAttributes(device, attributes);
    entry.vendorId = attributes.vendorId;
    entry.productId = attributes.productId;
    entry.versionNumber = attributes.versionNumber;
    CopyProductString(device, entry.productString);
    platform::GetReportLengths(device, record->inputReportLength, record->outputReportLength);
    platform::CloseDevice(device);
    {
        const MutexLock lock(record->entryMutex);
        record->entry = entry;
        record->devicePath = info.path;
    }

    if (!IsReader(attributes)) return PassOverNonReader(info.path, attributes);
    if (!ReportsFit(*record)) {
        Diagnose(DiagnosticLevel::Warnings, "scan: %s passed over: reports of %d and %d bytes, longer than %u",
                 info.path.c_str(), record->inputReportLength, record->outputReportLength,
                 static_cast<unsigned>(platform::kMaxReportLength));
        return nullptr;
    }
    SetState(*record, TD_STATE_CLOSED);
    return record;
}

// Greets a new reader so that it starts out of event mode (what it answers is
// not examined), reads its serial number and enters it. A reader that
// accepts the connection but gives no serial number (one in its bootloader)
// is entered with an empty serial number.
void EnterReader(std::unique_ptr<DeviceRecord> found) {
    std::shared_ptr<DeviceRecord> record(std::move(found));
    const int32_t deviceId = FreeDeviceId();
    record->deviceId = deviceId;
    {
        const MutexLock lock(record->entryMutex);
        record->entry.deviceId = deviceId;
    }
    record->foundByScan = true;
    if (auto reader = PinRecord(record, LockWait::TryOnly)) {  // not linked yet: free
        if (ConnectRecord(*reader) == TD_OK) {
            {
                Exchange greeting(*reader);
                greeting.Send("evl");
                greeting.Read(kGreetingReplyTimeoutMs);
            }
            ReadSerialNumber(*reader, ContextOf(*record));
            DisconnectRecord(*reader);
        }
    }
    AddDeviceRecord(record);
}

// Returns false when the enumeration could not be had at all.
bool EnumerateAndMerge() {
    std::vector<platform::InterfaceInfo> interfaces;
    if (!platform::EnumerateHidInterfaces(interfaces)) return false;
    for (const auto& info : interfaces) {
        if (const auto known = FindRecordByPath(info.path)) {
            known->foundByScan = true;  // neither opened nor refreshed
            continue;
        }
        if (auto reader = DescribeNewInterface(info)) EnterReader(std::move(reader));
    }
    return true;
}

// Opens and closes each closed reader to see that it is still free. A reader
// whose serial number reads "0" is opened read-write, the others read-only.
// A reader whose lock another thread holds is in use, and is passed over.
void ProbeClosedReaders() {
    for (const auto& record : SnapshotRecords()) {
        const ExchangeLock lock(*record, LockWait::TryOnly);
        if (!lock.owns() || StateOf(*record) != TD_STATE_CLOSED) continue;
        const bool zeroSerial = std::strcmp(EntryOf(*record).serialNumber, "0") == 0;
        platform::Device* const device = platform::OpenDevice(
            PathOf(*record), zeroSerial ? platform::Access::ReadWrite : platform::Access::ReadOnly);
        if (device == nullptr) {
            DiagnoseWithIoFailure(DiagnosticLevel::Warnings, "scan: device %d lost", record->deviceId);
            SetState(*record, TD_STATE_LOST);
            EmptyPath(*record);
        } else {
            platform::CloseDevice(device);
        }
    }
}

}  // namespace
void ScanDevices() {
    std::vector<std::shared_ptr<DeviceRecord>> notFound;
    {
        std::lock_guard scan(Immortal<ScanLock>().mutex);
        for (const auto& record : SnapshotRecords()) record->foundByScan = false;
        if (EnumerateAndMerge()) {
            ProbeClosedReaders();
        } else {
            DiagnoseWithIoFailure(DiagnosticLevel::Warnings, "scan: the HID devices cannot be listed");
        }
        for (const auto& record : SnapshotRecords()) {
            if (!record->foundByScan) notFound.push_back(record);
        }
    }
    // Removal may wait for an event thread, so it runs outside the scan's lock.
    for (const auto& record : notFound) RemoveRecord(record);
    SetReaderCount(static_cast<int32_t>(SnapshotRecords().size()));
    Diagnose(DiagnosticLevel::Information, "scan: %d readers in the list", ReaderCount());
}

}  // namespace td
