// The guard every export runs in.
#pragma once

#include <cstdint>
#include <optional>

#include "core/error_model.h"
#include "support/no_throw.h"

namespace td {

// Runs the body of an exported function: no exception crosses the C
// interface; one that escapes is stored and returned as TD_ERR_UNKNOWN.
template <typename Body>
int32_t RunExport(Body&& body) noexcept {
    const std::optional<int32_t> result =
        CallWithoutThrowing<std::optional<int32_t>>(std::nullopt, [&]() -> std::optional<int32_t> { return body(); });
    return result ? *result : StoreLastError(TD_ERR_UNKNOWN);
}

}  // namespace td
