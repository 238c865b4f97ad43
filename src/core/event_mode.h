// Switching a reader's event mode, and with it its event watcher.
#pragma once

#include <cstdint>
#include <optional>

#include "core/device_record.h"
#include "tallidor_usb.h"

namespace td {

// What a switch-on that starts the watcher does before it returns: waits
// the reader's 1000 ms, or leaves that wait to its caller (the daemon, whose
// clients wait in their own processes while its worker serves the others).
enum class AfterStart : uint8_t { Settle, ReturnAtOnce };

// Switches event mode on or off on the pinned reader and, on with
// `startThread`, starts the watcher with the two callbacks. Lets go of the
// pin (`pinned` is empty afterwards) before it finishes a watch it stopped,
// which may need the reader's lock.
ErrorCode SetEventMode(std::optional<PinnedReader>& pinned, const CallerContext& caller, bool enable, bool startThread,
                       KeyEventCallback keyCallback, EventEndCallback endCallback,
                       AfterStart afterStart = AfterStart::Settle);

}  // namespace td
