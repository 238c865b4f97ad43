// The guard every export runs in.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include "core/diagnostics.h"
#include "core/error_model.h"
#include "support/no_throw.h"

namespace td {

// Runs the body of the exported function `name` (its __func__): no exception
// crosses the C interface; one that escapes is stored and returned as
// TD_ERR_UNKNOWN. While the diagnostics are on, a failure (a negative
// result) is written as one line, with the device ID the call was given.
template <typename Body>
int32_t RunExport(const char* name, std::optional<int32_t> deviceId, Body&& body) noexcept {
    const auto run = [&]() noexcept {
        const std::optional<int32_t> result = CallWithoutThrowing<std::optional<int32_t>>(
            std::nullopt, [&]() -> std::optional<int32_t> { return body(); });
        return result ? *result : StoreLastError(TD_ERR_UNKNOWN);
    };
    if (!DiagnosticsAt(DiagnosticLevel::Failures)) return run();
    const ExportNotes notes;
    const int32_t result = run();
    if (result < 0) DiagnoseFailedExport(name, deviceId, result);
    return result;
}

// The same for a function that is given no device ID.
template <typename Body>
int32_t RunExport(const char* name, Body&& body) noexcept {
    return RunExport(name, std::nullopt, std::forward<Body>(body));
}

}  // namespace td
