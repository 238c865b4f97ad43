/*
 * Tells firmware from bootloader by asking the reader for its bootloader version. To spare
 * ordinary readers that question, the serial number from the scan is looked at first, and only a
 * missing one leads to asking. RequireMode works on a connected reader and turns a mismatch into
 * an error, while ListedReaderRunsBootloader makes and closes its own connection.
 */
#include "reader_mode.h"

#include <fmt/format.h>

#include "safe_text.h"

namespace tdusb {
namespace {

constexpr int32_t kBootloaderVersionSize = 4;  // three characters and a terminator
constexpr int32_t kFirmwareVersionSize = 64;

std::optional<DeviceListEntry> ListedEntry(const Session& session, int32_t id) {
    for (const DeviceListEntry& entry : ListReaders(session)) {
        if (entry.deviceId == id) return entry;
    }
    return std::nullopt;
}

}  // namespace

bool MayRunBootloader(const DeviceListEntry& entry) {
    const std::string serial = FieldText(entry.serialNumber);
    return serial.empty() || serial == "0";
}

// Any failure gives nullopt, so an empty result does not prove that the firmware runs.
std::optional<std::string> RunningBootloader(const Session& session, int32_t id) {
    char version[kBootloaderVersionSize] = {};
    if (session.api().readBootLoaderVersion(id, version, kBootloaderVersionSize) != TD_OK) return std::nullopt;
    return FieldText(version);
}

bool ListedReaderRunsBootloader(const Session& session, const DeviceListEntry& entry) {
    if (!MayRunBootloader(entry) || session.api().connectToDevice(entry.deviceId) != TD_OK) return false;
    const bool bootloader = RunningBootloader(session, entry.deviceId).has_value();
    // Reached whatever the answer was, so the connection made above does not stay open.
    session.api().disconnectFromDevice(entry.deviceId);
    return bootloader;
}

std::string RequireMode(const Session& session, int32_t id, ReaderMode mode) {
    if (mode == ReaderMode::Firmware) {
        const auto entry = ListedEntry(session, id);
        // A reader that is no longer listed passes unasked, as does one whose serial number was
        // read.
        if (entry && MayRunBootloader(*entry)) {
            if (const auto version = RunningBootloader(session, id)) {
                FailReader(fmt::format("reader {} is in its bootloader (version {}), which takes no text commands; {}",
                                       id, tdcli::Escaped(*version), kBootloaderRemedy));
            }
        }
        return {};
    }

    char version[kBootloaderVersionSize] = {};
    const int32_t result = session.api().readBootLoaderVersion(id, version, kBootloaderVersionSize);
    // Only these two results lead to the firmware question, which separates a reader in the wrong
    // mode from one that answers neither way. Other errors go to Check below.
    if (result == TD_ERR_TIMEOUT || result == TD_ERR_READ) {
        char firmware[kFirmwareVersionSize] = {};
        if (session.api().getFirmwareVersion(id, firmware, kFirmwareVersionSize) == TD_OK) {
            const std::string text = TrimmedText(FieldText(firmware));
            FailReader(fmt::format("reader {} runs its firmware (version {}), not its bootloader; {}", id,
                                   tdcli::Escaped(text), kNoWayIntoBootloader));
        }
        FailReader(fmt::format("reader {} does not answer as a bootloader ({}) nor as its firmware", id,
                               ErrorText(session, result)));
    }
    Check(session, result, fmt::format("reading the bootloader version of reader {}", id));
    return FieldText(version);
}

}  // namespace tdusb
