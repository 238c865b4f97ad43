// watch_keys: switches the first reader into event mode and prints every
// key put on or taken off it, until two keys have come and gone or ten
// seconds have passed.
//
//   c++ -std=c++17 watch_keys.cpp -o watch_keys $(pkg-config --cflags --libs tallidorusb)
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "tallidor_usb.h"

namespace {

std::mutex eventsLock;
std::condition_variable eventsChanged;
int events = 0;
bool readerGone = false;

// Runs on the reader's event thread. No library lock is held, so the
// callback could call the library too; it only counts and prints.
void TD_CALL OnKey(int32_t deviceId, KeyIdentity* identity) {
    std::printf("reader %d: %s %s (family %s)\n", static_cast<int>(deviceId), identity->status, identity->id,
                identity->familyCode);
    std::lock_guard<std::mutex> hold(eventsLock);
    ++events;
    eventsChanged.notify_all();
}

// The watch ended by itself: the reader was unplugged or disconnected.
void TD_CALL OnEnd(int32_t deviceId) {
    std::printf("reader %d: gone\n", static_cast<int>(deviceId));
    std::lock_guard<std::mutex> hold(eventsLock);
    readerGone = true;
    eventsChanged.notify_all();
}

int Fail(const char* what, int32_t code) {
    char message[100];
    tdUSBGetErrorString(code, message, sizeof message);
    std::fprintf(stderr, "watch_keys: %s: %s (%d)\n", what, message, static_cast<int>(code));
    return 1;
}

}  // namespace

int main() {
    tdUSBScanDevices();
    DeviceListEntry entry;
    int32_t result = tdUSBGetDeviceListIndex(&entry, 0);
    if (result != TD_OK) return Fail("finding a reader", result);
    const int32_t deviceId = entry.deviceId;
    result = tdUSBConnectToDevice(deviceId);
    if (result != TD_OK) return Fail("connecting", result);

    // The key there now. A removal reported later names the last key seen
    // on the reader, so this query also lets the first removal name its key.
    KeyIdentity key;
    result = tdUSBGetKeyID(deviceId, &key);
    if (result != TD_OK) return Fail("reading the key", result);
    std::printf("on the reader: %s\n", key.keyPresent ? key.id : "no key");

    // Returns about a second after the event thread has started.
    result = tdUSBSetEventmode(deviceId, 1, 1, OnKey, OnEnd);
    if (result != TD_OK) return Fail("switching event mode on", result);
    std::printf("watching reader %d\n", static_cast<int>(deviceId));

    bool gone = false;
    {
        std::unique_lock<std::mutex> hold(eventsLock);
        eventsChanged.wait_for(hold, std::chrono::seconds(10), [] { return events >= 4 || readerGone; });
        gone = readerGone;
    }

    if (!gone) {
        // Waits for the event thread: no callback runs after this returns.
        result = tdUSBSetEventmode(deviceId, 0, 0, nullptr, nullptr);
        if (result != TD_OK) return Fail("switching event mode off", result);
        tdUSBDisconnectFromDevice(deviceId);
    }
    std::lock_guard<std::mutex> hold(eventsLock);
    std::printf("%d key event(s)\n", events);
    return 0;
}
