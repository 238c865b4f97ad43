// This test program also serves as the second process of the shared-block
// tests: started with kSecondProcessSwitch, it loads a DLL, reports what the
// DLL gives, and unloads it when told to.
#pragma once

constexpr const char* kSecondProcessSwitch = "--second-process";

// argv: program, switch, DLL path, name of the "loaded" event, name of the
// "release" event. Prints "version=...", "path=..." lines; returns 0, or a
// code that says which step failed.
int RunSecondProcess(int argc, char** argv);
