// What the daemon tells about its readers to an observer that is not a
// client (the MQTT publisher). The observer watches every reader as one more
// watcher without a socket: it shares each reader's event mode with the
// clients, so the reader is switched on by the first watcher of all and off
// by the last. Every call comes on the event loop's thread; an observer
// only takes the news and hands them on.
#pragma once

#include <cstdint>
#include <string>

#include "tallidor_usb.h"

namespace tallidord {

struct ObservedReader {
    uint32_t key = 0;  // the daemon's reader key
    int32_t deviceId = 0;
    std::string serialNumber;  // "0" in the bootloader; may be empty
    std::string devicePath;
};

class ReaderObserver {
  public:
    virtual ~ReaderObserver() = default;
    // A reader found; its watch is being started.
    virtual void ReaderFound(const ObservedReader& reader) = 0;
    // Its watch started (or could not be: `watching` false), with the key
    // that lay on it just before (keyPresent 0: none, or not known).
    virtual void ReaderWatched(uint32_t readerKey, bool watching, const KeyIdentity& key) = 0;
    // A key put on or taken off, in the order the reader told them.
    virtual void KeyMoved(uint32_t readerKey, const KeyIdentity& key) = 0;
    virtual void ReaderGone(uint32_t readerKey) = 0;
};

}  // namespace tallidord
