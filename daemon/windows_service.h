// The daemon under the service control manager, and the stop that both of
// its ways of running know: the console's Ctrl-C, Ctrl-Break and close,
// and the service's STOP and SHUTDOWN controls.
#pragma once

#include <functional>

#include "daemon_options.h"

namespace tallidord {

// What a stop does, once the daemon serves (its loop's RequestStop); a stop
// asked before runs it at once. Empty: the stop is only remembered again.
void SetStopAction(std::function<void()> action);
// From any thread: the daemon should end cleanly.
void AskToStop();
// For a console program: Ctrl-C, Ctrl-Break and the console's close ask to stop.
void TakeConsoleStops();

// --install: registers the service kServiceName, run as NT AUTHORITY\LocalService
// and started with the system, whose command line is this one's options
// (argv without --install) behind --service; with --sim its program is
// tallidord-sim.exe beside this one. --uninstall: stops it, if it runs, and
// removes it. Each writes one line and returns the exit status.
int InstallService(int argc, char** argv, const DaemonOptions& options);
int UninstallService();

// --service: hands the process to the service control manager, which runs
// `serve` as the service's main; returns once the service stopped, with
// `serve`'s exit status (kExitFailure when the manager did not start it:
// a program run by hand with --service).
int RunAsService(std::function<int()> serve);
// From `serve`, once it serves: the manager hears that it runs.
void ReportServiceRunning();
// Why the service could not start, in the Application event log (a
// service's standard error goes nowhere): source "tallidord", an error.
void ReportServiceFailure(const char* text);

}  // namespace tallidord
