// tallidord: the daemon that owns the machine's Tallidor readers and serves
// them to several programs at once over a Unix stream socket. This first
// step holds the clients: it admits or refuses them, bounds them, and ends
// cleanly on SIGTERM or SIGINT.
#include <cstdio>
#include <exception>

#include "daemon_options.h"
#include "diagnostics.h"
#include "event_loop.h"
#include "listening_socket.h"
#include "safe_text.h"
#include "service_notify.h"

namespace {

using namespace tallidord;

// The clients' bytes have no meaning yet: they are held in the client's
// input buffer, up to its bound, and nothing is answered.
class HoldingHandler final : public ClientHandler {
  public:
    void OnConnected(const ClientInfo&) override {}
    size_t OnBytes(ClientId, std::span<const uint8_t>) override { return 0; }
    void OnClosed(ClientId) override {}
};

// The socket file is 0660 in the access group; users named by --allow-user
// need not be in that group, so with them it is 0666 and the daemon's own
// check at connect() is the gate.
mode_t SocketMode(const DaemonOptions& options) {
    return options.allowUsers.empty() ? 0660 : 0666;
}

int Serve(const DaemonOptions& options, const AccessPolicy& policy) {
    BlockStopSignals();
    ListeningSocket socket = ListeningSocket::Activated();
    if (socket.fd() < 0) socket = ListeningSocket::Create(options.socketPath, SocketMode(options), policy.accessGroup);
    HoldingHandler handler;
    EventLoop loop(socket.fd(), policy, handler);
    loop.TakeStopSignals();
    if (socket.activated()) {
        Diagnose(Level::Information, "serving on the socket systemd passed");
    } else {
        Diagnose(Level::Information, "serving on %s", socket.path().c_str());
    }
    if (!NotifyServiceManager("READY=1")) Diagnose(Level::Warnings, "cannot tell NOTIFY_SOCKET that it is ready");
    loop.Run();
    NotifyServiceManager("STOPPING=1");
    loop.CloseAll("the daemon ends");
    return kExitOk;
}

int Run(int argc, char** argv) {
    ConfigureDiagnostics();
    const CommandLine commandLine = ParseCommandLine(argc, argv);
    if (!commandLine.run) {
        if (!commandLine.message.empty()) std::fprintf(stderr, "tallidord: %s\n", commandLine.message.c_str());
        return commandLine.exitStatus;
    }
    AccessPolicy policy;
    try {
        policy = ResolveAccessPolicy(commandLine.options);
    } catch (const StartError& error) {
        std::fprintf(stderr, "tallidord: %s (see tallidord --help)\n", error.what());
        return kExitUsage;
    }
    try {
        return Serve(commandLine.options, policy);
    } catch (const StartError& error) {
        Diagnose(Level::Fatal, "%s", error.what());
        return kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return Run(argc, argv);
    } catch (const std::exception& error) {
        Diagnose(Level::Fatal, "%s", error.what());
        return kExitFailure;
    }
}
