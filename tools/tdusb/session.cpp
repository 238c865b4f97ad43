/*
 * Carries a run from loading the library to printed results. The Session constructor loads the
 * library, plugs the virtual readers when simulating, and scans last so that the scan can find
 * them. ChooseReader then settles on one device ID, and a ReaderConnection holds that reader open
 * for its own lifetime. Negative library codes become a ToolError, through Check or directly, and
 * ErrorJson reshapes that error for JSON output. Session and ReaderConnection keep references, so
 * the ToolOptions must outlive the Session and the Session its connections.
 */
#include "session.h"

#include <fmt/format.h>

#include <cstdio>

#include "access_check.h"
#include "safe_text.h"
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

// What the system says about readers that the library could not open; empty
// with the simulator, whose readers are no system's.
std::string AccessNote(const Session& session) {
    if (session.options.sim) return {};
    const auto problems = FindAccessProblems();
    std::string note;
    for (const AccessProblem& problem : problems) note += "; " + problem.message;
    return note;
}

}  // namespace

Session::Session(const ToolOptions& options)
    : options(options),
      library(LoadToolLibrary(options.libraryPath, options.sim ? LibraryKind::Simulator : LibraryKind::Readers)) {
    if (options.sim) {
        // Tested before SimReaders makes its first simulator call, which would go through this
        // null function.
        if (library.sim.plugReader.function == nullptr) {
            const std::string chosen = library.chosenBy.empty() ? "" : " (given by " + library.chosenBy + ")";
            FailUsage(
                fmt::format("--sim needs the simulator build of the library; {}{} is not one", library.path, chosen));
        }
        simReaders = std::make_unique<SimReaders>(library.sim, options.simOptions);
    }
    // If this throws, ~Session does not run, but the members already built are destroyed in
    // reverse order, so simReaders still goes before the library.
    Check(*this, api().scanDevices(), "scanning for readers");
}

Session::~Session() {
    // The virtual readers go before the library that holds their bus.
    simReaders.reset();
}

// Meant to run while the Session is alive: a failed write throws from here, whereas the same
// failure in ~SimReaders is only printed.
void FinishSession(const Session& session) {
    if (session.simReaders) SaveSimMemories(*session.simReaders);
}

std::string ErrorText(const Session& session, int32_t code) {
    char text[kErrorTextSize] = {};
    // Without a text from the library the bare number must do, so code -5 reads "error -5".
    if (session.api().getErrorString(code, text, kErrorTextSize) != TD_OK) return fmt::format("error {}", code);
    return fmt::format("{} ({})", FieldText(text), code);
}

void Check(const Session& session, int32_t code, std::string_view doing) {
    // Zero and positive results pass, so calls that return a count can be checked too; a caller
    // that needs the count must keep it.
    if (code < 0) {
        throw ToolError(kExitFailure, fmt::format("{}: {}", doing, ErrorText(session, code)), code, std::string(doing));
    }
}

std::vector<DeviceListEntry> ListReaders(const Session& session) {
    const int32_t count = session.api().getNumberOfDevices();
    // A negative count is raised to 0 first, because cast to size_t it would ask for an enormous
    // vector. The list is then empty and getDeviceList is not called.
    std::vector<DeviceListEntry> readers(static_cast<size_t>(std::max(count, 0)));
    if (count > 0) Check(session, session.api().getDeviceList(readers.data(), count), "listing the readers");
    return readers;
}

int32_t ChooseReader(const Session& session, int32_t requested) {
    const auto readers = ListReaders(session);
    if (readers.empty())
        FailReader("no reader found" + AccessNote(session) + (session.options.sim ? "" : NoReaderNote()));
    if (requested != kNoDeviceChosen) {
        // An unknown ID is a mistake on the command line, so it ends with exit status 2, while
        // having no reader at all ends with 1.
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
    // Monitoring starts before the connection is made, so that reports exchanged while connecting
    // are traced too.
    if (session.options.trace) {
        Check(session, session.api().enableMonitoring(id, &TraceReport), fmt::format("tracing reader {}", id));
    }
    // Handled here rather than by Check so that the notes can follow the message; the error still
    // carries the same code and doing.
    const int32_t result = session.api().connectToDevice(id);
    if (result < 0) {
        const std::string doing = fmt::format("connecting to reader {}", id);
        std::string note = AccessNote(session);
        if (result == TD_ERR_CANNOT_CONNECT && !session.options.sim) note += ConnectFailureNote();
        throw ToolError(kExitFailure, fmt::format("{}: {}{}", doing, ErrorText(session, result), note), result, doing);
    }
}

ReaderConnection::~ReaderConnection() {
    // A reader that went away (unplugged, reset into the other firmware) has
    // nothing left to close; the results do not matter on the way out.
    session.api().disconnectFromDevice(id);
    // Switched off only after the disconnect, so reports sent while closing still reach the trace.
    if (session.options.trace) session.api().disableMonitoring(id);
}

std::string LibraryVersion(const LoadedLibrary& library) {
    char text[kLibraryTextSize] = {};
    // The null test has to come first: || then skips the call when the library lacks this
    // function.
    if (library.api.getLibraryVersion.function == nullptr ||
        library.api.getLibraryVersion(text, kLibraryTextSize) != TD_OK) {
        return "unknown";
    }
    return FieldText(text);
}

std::string LibraryPath(const LoadedLibrary& library) {
    char text[kLibraryTextSize] = {};
    if (library.api.getLibraryPath.function == nullptr || library.api.getLibraryPath(text, kLibraryTextSize) != TD_OK) {
        return library.path;
    }
    return FieldText(text);
}

std::string StateName(int32_t state) {
    switch (state) {
        case TD_STATE_LOST:
            return "lost";
        case TD_STATE_CLOSED:
            return "closed";
        case TD_STATE_OPEN:
            return "open";
        default:
            return fmt::format("state {}", state);
    }
}

void PrintJson(const Json& document) {
    // The third argument escapes non-ASCII characters; the replace handler puts U+FFFD for invalid
    // UTF-8, where the default handler would throw.
    fmt::print("{}\n", document.dump(2, ' ', true, Json::error_handler_t::replace));
}

void PrintJsonLine(const Json& object) {
    fmt::print("{}\n", object.dump(-1, ' ', true, Json::error_handler_t::replace));
    // Output to a pipe is normally held back until a buffer fills; the flush lets a reading
    // program see each object as it happens.
    std::fflush(stdout);
}

Json ErrorJson(const ToolError& error) {
    Json details;
    // Code 0 means no library call was behind the failure, so the key is left out. A usage error
    // thus has only message and exitStatus 2.
    if (error.code != 0) details["code"] = error.code;
    details["message"] = error.what();
    if (!error.doing.empty()) details["doing"] = error.doing;
    details["exitStatus"] = error.exitStatus;
    return {{"error", details}};
}

}  // namespace tdusb
