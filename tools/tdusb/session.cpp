#include "session.h"

#include <fmt/format.h>

#include <cstdio>

#include "tool_error.h"
#include "trace.h"

namespace tdusb {
namespace {

constexpr int32_t kErrorTextSize = 100;
constexpr int32_t kLibraryTextSize = 1024;

std::string ReaderRoster(const std::vector<DeviceListEntry>& readers) {
    std::string roster;
    for (const auto& entry : readers) {
        if (!roster.empty()) roster += ", ";
        const std::string serial = FieldText(entry.serialNumber);
        roster += fmt::format("{} (serial {})", entry.deviceId, serial.empty() ? "unknown" : serial);
    }
    return roster;
}

}  // namespace

Session::Session(const ToolOptions& options)
    : options(options),
      library(LoadToolLibrary(options.libraryPath, options.sim ? LibraryKind::Simulator : LibraryKind::Readers)) {
    if (options.sim) {
        if (library.sim.plugReader.function == nullptr) {
            FailUsage(fmt::format("--sim needs the simulator build of the library; {} is not one", library.path));
        }
        simReaders = std::make_unique<SimReaders>(library.sim, options.simOptions);
    }
    Check(*this, api().scanDevices(), "scanning for readers");
}

Session::~Session() {
    // The virtual readers go before the library that holds their bus.
    simReaders.reset();
}

std::string ErrorText(const Session& session, int32_t code) {
    char text[kErrorTextSize] = {};
    if (session.api().getErrorString(code, text, kErrorTextSize) != TD_OK) return fmt::format("error {}", code);
    return fmt::format("{} ({})", FieldText(text), code);
}

void Check(const Session& session, int32_t code, std::string_view doing) {
    if (code < 0) FailReader(fmt::format("{}: {}", doing, ErrorText(session, code)));
}

std::vector<DeviceListEntry> ListReaders(const Session& session) {
    const int32_t count = session.api().getNumberOfDevices();
    std::vector<DeviceListEntry> readers(static_cast<size_t>(std::max(count, 0)));
    if (count > 0) Check(session, session.api().getDeviceList(readers.data(), count), "listing the readers");
    return readers;
}

int32_t ChooseReader(const Session& session, int32_t requested) {
    const auto readers = ListReaders(session);
    if (readers.empty()) FailReader("no reader found");
    if (requested != kNoDeviceChosen) {
        if (session.api().doesDeviceExist(requested) != TD_OK) {
            FailUsage(
                fmt::format("there is no reader with device ID {}; readers: {}", requested, ReaderRoster(readers)));
        }
        return requested;
    }
    if (readers.size() > 1) {
        FailUsage(
            fmt::format("{} readers are attached; choose one with -d ID: {}", readers.size(), ReaderRoster(readers)));
    }
    return readers.front().deviceId;
}

ReaderConnection::ReaderConnection(const Session& session, int32_t deviceId) : session(session), id(deviceId) {
    if (session.options.trace) {
        Check(session, session.api().enableMonitoring(id, &TraceReport), fmt::format("tracing reader {}", id));
    }
    Check(session, session.api().connectToDevice(id), fmt::format("connecting to reader {}", id));
}

ReaderConnection::~ReaderConnection() {
    // A reader that went away (unplugged, reset into the other firmware) has
    // nothing left to close; the results do not matter on the way out.
    session.api().disconnectFromDevice(id);
    if (session.options.trace) session.api().disableMonitoring(id);
}

std::string LibraryVersion(const Session& session) {
    char text[kLibraryTextSize] = {};
    if (session.api().getLibraryVersion.function == nullptr ||
        session.api().getLibraryVersion(text, kLibraryTextSize) != TD_OK) {
        return "unknown";
    }
    return FieldText(text);
}

std::string LibraryPath(const Session& session) {
    char text[kLibraryTextSize] = {};
    if (session.api().getLibraryPath.function == nullptr ||
        session.api().getLibraryPath(text, kLibraryTextSize) != TD_OK) {
        return session.library.path;
    }
    return FieldText(text);
}

// Texts from devices need not be UTF-8; bad sequences become U+FFFD.
void PrintJson(const Json& document) {
    fmt::print("{}\n", document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void PrintJsonLine(const Json& object) {
    fmt::print("{}\n", object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    std::fflush(stdout);
}

}  // namespace tdusb
