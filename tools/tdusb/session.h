// One run of the tool against the library: loading it (and plugging the
// virtual readers with --sim), scanning, choosing and connecting a reader,
// turning result codes into messages, and printing results.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "library_loader.h"
#include "sim_setup.h"
#include "tool_error.h"

namespace tdusb {

// JSON objects keep their keys in the order the tool gives them.
using Json = nlohmann::ordered_json;

inline constexpr int32_t kNoDeviceChosen = -1;

// The options every command has.
struct ToolOptions {
    int32_t deviceId = kNoDeviceChosen;  // -d before the command
    std::string libraryPath;
    bool sim = false;
    SimOptions simOptions;
    bool trace = false;
    bool json = false;
    bool version = false;  // -V, --version
};

struct Session {
    explicit Session(const ToolOptions& options);  // loads, plugs (--sim) and scans
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const ToolOptions& options;
    LoadedLibrary library;
    std::unique_ptr<SimReaders> simReaders;  // with --sim
    const LibraryApi& api() const { return library.api; }
};

// "Message (code)" as the library words it.
std::string ErrorText(const Session& session, int32_t code);
// Throws a reader failure "doing: Message (code)" for a negative code.
void Check(const Session& session, int32_t code, std::string_view doing);

// Saves what --sim-save-key and --sim-save-program ask for; a file that
// cannot be written fails the command.
void FinishSession(const Session& session);

std::vector<DeviceListEntry> ListReaders(const Session& session);
// The requested reader, or the only one; throws when there is none, when it
// is not there, or when several are there and none was requested.
int32_t ChooseReader(const Session& session, int32_t requested);

// An open connection to a reader, with the trace on when asked for; closed
// again when the value goes.
struct ReaderConnection {
    ReaderConnection(const Session& session, int32_t deviceId);
    ~ReaderConnection();
    ReaderConnection(const ReaderConnection&) = delete;
    ReaderConnection& operator=(const ReaderConnection&) = delete;

    const Session& session;
    int32_t id;
};

// A connection state's name: "lost", "closed", "open", or "state N".
std::string StateName(int32_t state);

// A text field of a library record, which need not be terminated.
template <size_t N>
std::string FieldText(const char (&field)[N]) {
    size_t length = 0;
    while (length < N && field[length] != '\0') ++length;
    return std::string(field, length);
}

// A text without the blanks a reader pads it with at the end.
inline std::string TrimmedText(std::string text) {
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

std::string LibraryVersion(const LoadedLibrary& library);
std::string LibraryPath(const LoadedLibrary& library);

// One JSON document on standard output, indented. Everything outside ASCII
// is escaped, so no text from a device reaches the terminal raw.
void PrintJson(const Json& document);
// One JSON object on one line of standard output, flushed at once.
void PrintJsonLine(const Json& object);
// The JSON object of a failure: {"error": {"code", "message", "doing"}}.
Json ErrorJson(const ToolError& error);

}  // namespace tdusb
