// This test program also serves as the second process of some tests,
// started with one of these switches and the path of a DLL.
#pragma once

// Loads the DLL, reports what it gives ("version=...", "path=..." lines) and
// unloads it when told to. Further arguments: the names of the "loaded" and
// the "release" events.
constexpr const char* kSecondProcessSwitch = "--second-process";
int RunSecondProcess(int argc, char** argv);

// Loads the simulator DLL, watches a reader in event mode and ends the
// process without unloading the DLL.
constexpr const char* kExitWhileWatchingSwitch = "--exit-while-watching";
int RunExitWhileWatching(int argc, char** argv);

// Runs in a folder beside a planted hid.dll: "scan" loads TallidorUSB.dll
// from the program's folder and scans for readers; "load" loads hid.dll, or
// the DLL named after it, by name, as any program might.
constexpr const char* kBesidePlantedSwitch = "--beside-planted";
int RunBesidePlanted(int argc, char** argv);

// Loads the simulator DLL with the diagnostics' variables this process was
// started with and runs one scenario of calls ("failed-call", "password").
constexpr const char* kDiagnosticsSwitch = "--diagnostics";
int RunDiagnosticsScenario(int argc, char** argv);
