// The library for real readers (Linux, Windows): direct or daemon mode,
// decided once per process at the first call that needs readers.
//
// TALLIDOR_USB_MODE=direct: the process opens the readers itself.
// TALLIDOR_USB_MODE=daemon: it reaches them through the daemon only.
// auto (unset, or any other value, which a diagnostic names): daemon mode
// when a daemon answers on the socket (the pipe on Windows), direct mode when
// there is no socket or nobody listens on it (a stale file), or no pipe. A daemon that is there but cannot
// be used (it does not answer in time, speaks another major version, or is
// not the daemon) still means daemon mode, with no readers and a diagnostic:
// direct mode would race it for the readers.
#include <mutex>

#include "client/daemon_readers.h"
#include "client/reader_choice.h"
#include "client/remote_session.h"
#include "core/diagnostics.h"
#include "core/local_session.h"
#include "platform/system.h"

namespace td {
namespace {

constexpr size_t kModeValueBytes = 16;

enum class Requested : uint8_t { Direct, Daemon, Auto };

Requested RequestedMode() {
    std::string value;
    if (platform::ReadEnvironment("TALLIDOR_USB_MODE", kModeValueBytes, value) != platform::EnvironmentValue::Set) {
        return Requested::Auto;
    }
    if (value == "direct") return Requested::Direct;
    if (value == "daemon") return Requested::Daemon;
    if (value != "auto") Diagnose(DiagnosticLevel::Warnings, "TALLIDOR_USB_MODE is not direct, daemon or auto: auto");
    return Requested::Auto;
}

// Null in direct mode. Never freed: the unload stops what it runs.
client::DaemonReaders* Decide() {
    const Requested requested = RequestedMode();
    if (requested == Requested::Direct) {
        Diagnose(DiagnosticLevel::Information, "mode: direct (TALLIDOR_USB_MODE)");
        return nullptr;
    }
    const client::DaemonAddress address = client::AddressFromEnvironment();
    auto* readers = new client::DaemonReaders(address);
    const client::ConnectOutcome outcome = readers->FirstConnect();
    if (requested == Requested::Auto && outcome == client::ConnectOutcome::Absent) {
        readers->Detach();
        delete readers;
        Diagnose(DiagnosticLevel::Information, "mode: direct (no reader daemon at %s)", address.socketPath.c_str());
        return nullptr;
    }
    if (outcome == client::ConnectOutcome::Connected) {
        Diagnose(DiagnosticLevel::Information, "mode: daemon (%s %s)", client::kAddressKind,
                 address.socketPath.c_str());
    } else {
        Diagnose(DiagnosticLevel::Failures, "mode: daemon (%s %s), which cannot be used: %s", client::kAddressKind,
                 address.socketPath.c_str(), client::ConnectOutcomeText(outcome));
    }
    return readers;
}

struct Choice {
    std::once_flag decided;
    client::DaemonReaders* daemon = nullptr;
};
Choice g_choice;

client::DaemonReaders* Daemon() {
    std::call_once(g_choice.decided, [] { g_choice.daemon = Decide(); });
    return g_choice.daemon;
}

}  // namespace

ReaderBackend& Readers() {
    client::DaemonReaders* const daemon = Daemon();
    if (daemon != nullptr) return *daemon;
    return LocalReaders();
}

std::shared_ptr<ReaderSession> DaemonSessionFor(std::optional<PinnedReader>& pinned) {
    if (pinned->record().daemonReaderKey.load() == 0) return nullptr;
    return std::make_shared<client::RemoteSession>(*Daemon(), pinned);
}

void DetachClient(bool processEnding) {
    if (processEnding) return;
    // Only a decided mode has anything to stop; the detach decides nothing.
    if (g_choice.daemon != nullptr) g_choice.daemon->Detach();
}

}  // namespace td
