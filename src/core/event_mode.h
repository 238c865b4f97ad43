// Switching a reader's event mode, and with it its event watcher.
#pragma once

#include <optional>

#include "core/device_record.h"
#include "tallidor_usb.h"

namespace td {

// Switches event mode on or off on the pinned reader and, on with
// `startThread`, starts the watcher with the two callbacks. Lets go of the
// pin (`pinned` is empty afterwards) before it finishes a watch it stopped,
// which may need the reader's lock.
ErrorCode SetEventMode(std::optional<PinnedReader>& pinned, const CallerContext& caller, bool enable, bool startThread,
                       KeyEventCallback keyCallback, EventEndCallback endCallback);

}  // namespace td
