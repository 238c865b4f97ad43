// tallidord.exe: the daemon that owns the machine's Tallidor readers and
// serves them to several programs at once over the named pipe
// \\.\pipe\tallidord, as a console program or as a Windows service. The
// protocol is the Linux daemon's, byte for byte (docs/protocol.md). Built
// twice, for real readers (tallidord.exe) and for virtual ones
// (tallidord-sim.exe, which tallidord.exe --sim runs).
#include <atomic>
#include <cstdio>
#include <exception>
#include <memory>

#include "daemon_options.h"
#include "diagnostics.h"
#include "loop_wake.h"
#include "pipe_event_loop.h"
#include "protocol_handler.h"
#include "start_error.h"
#include "virtual_readers.h"
#include "windows_service.h"

namespace {

using namespace tallidord;

// Real readers are found by a scan of the daemon's own at this period (and
// at every client's Enumerate): it works the same in a console and in a
// service, needs no window for device notifications, and finds what wine's
// HID stack shows.
constexpr int kRescanIntervalMs = 2000;

int Serve(const DaemonOptions& options, bool asService) {
    StartDiagnosticsWriter();
    // The readers' timed events count from here, the daemon's start.
    std::atomic<ProtocolHandler*> serving{nullptr};
    const auto virtualReaders = StartVirtualReaders(options, [&serving] {
        if (ProtocolHandler* handler = serving.load()) handler->Rescan();
    });
    ProtocolHandler handler(*virtualReaders);
    serving = &handler;
    LoopTimer rescan;  // outlives the loop, which waits on it
    PipeEventLoop loop(options.pipeName, handler);
    SetStopAction([&loop] { loop.RequestStop(); });
    if (!virtualReaders->Simulated()) {
        loop.Watch(rescan.waitable(), [&handler, &rescan] {
            rescan.Clear();
            handler.Rescan();
        });
        rescan.Start(kRescanIntervalMs);
    }
    handler.Attach(loop);
    Diagnose(Level::Information, "serving on %s", options.pipeName.c_str());
    if (asService) ReportServiceRunning();
    loop.Run();
    SetStopAction({});
    rescan.Stop();
    handler.Stopping();
    loop.CloseAll("the daemon ends");
    handler.Stop();
    serving = nullptr;
    return kExitOk;
}

int ServeOrFail(const DaemonOptions& options, bool asService) {
    try {
        return Serve(options, asService);
    } catch (const StartError& error) {
        Diagnose(Level::Fatal, "%s", error.what());
        if (asService) ReportServiceFailure(error.what());
        return kExitFailure;
    }
}

int Run(int argc, char** argv) {
    ConfigureDiagnostics();
    const CommandLine commandLine = ParseCommandLine(argc, argv);
    if (!commandLine.run) {
        if (!commandLine.message.empty()) std::fprintf(stderr, "tallidord: %s\n", commandLine.message.c_str());
        return commandLine.exitStatus;
    }
    const DaemonOptions& options = commandLine.options;
    if (options.service == ServiceAction::Install) return InstallService(argc, argv, options);
    if (options.service == ServiceAction::Uninstall) return UninstallService();
    if (options.service == ServiceAction::None) TakeConsoleStops();
    try {
        HandOverForSimulation(options, argv);
    } catch (const StartError& error) {
        Diagnose(Level::Fatal, "%s", error.what());
        return kExitFailure;
    }
    if (options.service == ServiceAction::Run) {
        return RunAsService([&options] { return ServeOrFail(options, true); });
    }
    return ServeOrFail(options, false);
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
