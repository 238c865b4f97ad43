// tallidord: the daemon that owns the machine's Tallidor readers and serves
// them to several programs at once over a Unix stream socket: it admits or
// refuses the clients, serves them the protocol of docs/protocol.md, and
// ends cleanly on SIGTERM or SIGINT. Built twice, for real readers
// (tallidord) and for virtual ones (tallidord-sim, which tallidord --sim
// runs).
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>

#include "daemon_options.h"
#include "diagnostics.h"
#include "event_loop.h"
#include "listening_socket.h"
#include "mqtt_commands.h"
#include "mqtt_publisher.h"
#include "protocol_handler.h"
#include "service_notify.h"
#include "uevent_source.h"
#include "virtual_readers.h"

namespace {

using namespace tallidord;

// The socket file is 0660 in the access group; users named by --allow-user
// need not be in that group, so with them it is 0666 and the daemon's own
// check at connect() is the gate.
mode_t SocketMode(const DaemonOptions& options) {
    return options.allowUsers.empty() ? 0660 : 0666;
}

int Serve(const DaemonOptions& options, const AccessPolicy& policy) {
    BlockStopSignals();
    StartDiagnosticsWriter();
    ListeningSocket socket = ListeningSocket::Activated();
    if (socket.fd() < 0) socket = ListeningSocket::Create(options.socketPath, SocketMode(options), policy.accessGroup);
    // The readers' timed events count from here, the daemon's start.
    std::atomic<ProtocolHandler*> serving{nullptr};
    const auto virtualReaders = StartVirtualReaders(options, [&serving] {
        if (ProtocolHandler* handler = serving.load()) handler->Rescan();
    });
    // The publisher, when asked for, outlives the handler's end: the readers'
    // last news reach it before it says "offline".
    std::unique_ptr<MqttPublisher> publisher;
    if (!options.mqtt.url.empty()) publisher = std::make_unique<MqttPublisher>(options.mqtt);
    ProtocolHandler handler(*virtualReaders);
    handler.SetObserver(publisher.get());
    MqttCommands commands(handler);
    if (publisher && options.mqtt.commands) publisher->SetRequestSink(&commands);
    serving = &handler;
    EventLoop loop(socket.fd(), policy, handler);
    loop.TakeStopSignals();
    // Real readers come and go as the kernel says; virtual ones only by the
    // simulator's orders and timed events, which rescan by themselves. The
    // socket hears before the first scan looks, so that no reader plugged
    // in between is missed.
    const int uevents = virtualReaders->Simulated() ? -1 : OpenKernelUevents();
    if (uevents >= 0) {
        WatchUevents(loop, uevents, [&handler] { handler.Rescan(); });
    } else if (!virtualReaders->Simulated()) {
        Diagnose(Level::Warnings,
                 "cannot hear the kernel's uevents (%s): readers plugged later are found at the next Enumerate",
                 std::strerror(errno));
    }
    handler.Attach(loop);
    if (socket.activated()) {
        Diagnose(Level::Information, "serving on the socket systemd passed");
    } else {
        Diagnose(Level::Information, "serving on %s", socket.path().c_str());
    }
    if (!NotifyServiceManager("READY=1")) Diagnose(Level::Warnings, "cannot tell NOTIFY_SOCKET that it is ready");
    loop.Run();
    // What the handler is given from now on would never run: no request is taken.
    if (publisher) publisher->SetRequestSink(nullptr);
    NotifyServiceManager("STOPPING=1");
    handler.Stopping();
    loop.CloseAll("the daemon ends");
    handler.Stop();
    if (publisher) publisher->Stop();
    serving = nullptr;
    if (uevents >= 0) ::close(uevents);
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
        HandOverForSimulation(commandLine.options, argv);
        return Serve(commandLine.options, policy);
    } catch (const StartError& error) {
        Diagnose(Level::Fatal, "%s", error.what());
        return kExitFailure;
    }
}

}  // namespace

int main(int argc, char** argv) {
    int status = kExitFailure;
    try {
        status = Run(argc, argv);
    } catch (const std::exception& error) {
        Diagnose(Level::Fatal, "%s", error.what());
    }
    FinishDiagnostics();
    return status;
}
