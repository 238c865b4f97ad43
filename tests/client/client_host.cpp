// A host program of the library for real readers, driven line by line on
// standard input by the client tests, so that each test can run several
// processes of its own against one daemon. One reply line per command;
// key events and end callbacks print their own lines ("event ...", "ended")
// from the library's thread. Commands:
//   scan                 readers <count>
//   connect              result <code>        (the first reader in the list)
//   disconnect           result <code>
//   key                  result <code> <keyPresent> <id>
//   state                state <connection state of the first reader>
//   watch / unwatch      result <code>        (event mode with a thread / off)
//   eeprom-write         result <code>        (the reader becomes this client's)
//   fork                 child <code of a key query in a forked child, after its own scan and connect>
//                        (not on Windows)
//   quit
// The Windows DLL's tests (tests/windows/daemon/) run the same program.
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "tallidor_usb.h"

namespace {

std::mutex g_output;

void Say(const std::string& line) {
    const std::lock_guard lock(g_output);
    std::cout << line << std::endl;
}

int32_t FirstReader() {
    DeviceListEntry entry{};
    return tdUSBGetDeviceListIndex(&entry, 0) == TD_OK ? entry.deviceId : -1;
}

void TD_CALL OnKey(int32_t /*deviceId*/, KeyIdentity* identity) {
    Say("event " + std::to_string(identity->keyPresent) + " " + identity->id);
}

void TD_CALL OnEnd(int32_t /*deviceId*/) {
    Say("ended");
}

std::string KeyLine() {
    KeyIdentity identity{};
    const int32_t code = tdUSBGetKeyID(FirstReader(), &identity);
    return "result " + std::to_string(code) + " " + std::to_string(identity.keyPresent) + " " + identity.id;
}

#if !defined(_WIN32)
// The child scans and connects on its own: its parent's connection to the
// daemon is not its own.
int ForkedKeyQuery() {
    const pid_t child = fork();
    if (child == 0) {
        tdUSBScanDevices();
        tdUSBConnectToDevice(FirstReader());
        KeyIdentity identity{};
        _exit(-tdUSBGetKeyID(FirstReader(), &identity));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? -WEXITSTATUS(status) : 1000;
}
#endif

}  // namespace

int main() {
    std::string command;
    while (std::getline(std::cin, command)) {
        if (command == "scan") {
            tdUSBScanDevices();
            Say("readers " + std::to_string(tdUSBGetNumberOfDevices()));
        } else if (command == "connect") {
            Say("result " + std::to_string(tdUSBConnectToDevice(FirstReader())));
        } else if (command == "disconnect") {
            Say("result " + std::to_string(tdUSBDisconnectFromDevice(FirstReader())));
        } else if (command == "key") {
            Say(KeyLine());
        } else if (command == "state") {
            DeviceListEntry entry{};
            tdUSBGetDeviceListIndex(&entry, 0);
            Say("state " + std::to_string(entry.connectionState));
        } else if (command == "watch") {
            Say("result " + std::to_string(tdUSBSetEventmode(FirstReader(), 1, 1, &OnKey, &OnEnd)));
        } else if (command == "unwatch") {
            Say("result " + std::to_string(tdUSBSetEventmode(FirstReader(), 0, 0, nullptr, nullptr)));
        } else if (command == "eeprom-write") {
            uint8_t image[64] = {1, 2, 3};
            Say("result " + std::to_string(tdUSBWriteDataToEEPROM(FirstReader(), image, sizeof image)));
#if !defined(_WIN32)
        } else if (command == "fork") {
            Say("child " + std::to_string(ForkedKeyQuery()));
#endif
        } else if (command == "quit") {
            break;
        } else {
            Say("unknown " + command);
        }
    }
    return 0;
}
