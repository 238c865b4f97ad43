// Switching a reader's event mode, and with it its event watcher.
#pragma once

#include <cstdint>

#include "tallidor_usb.h"

namespace td {

// Switches event mode on or off through the call frame and, on with
// `startThread`, starts the watcher with the two callbacks.
ErrorCode SetEventMode(int32_t deviceId, bool enable, bool startThread, KeyEventCallback keyCallback,
                       EventEndCallback endCallback);

}  // namespace td
