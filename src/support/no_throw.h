// The guard at the C interface: no C++ exception may reach a C caller, a
// callback's caller or a thread's start, so each such entry runs its body in
// this guard and answers with its documented failure value instead.
#pragma once

#include <utility>

namespace td {

// Runs `body` and returns its result, or `onException` if it throws.
template <class R, class F>
R CallWithoutThrowing(R onException, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        return onException;
    }
}

// Runs a body without a result; an exception it throws ends it there.
template <class F>
void CallWithoutThrowing(F&& body) noexcept {
    try {
        std::forward<F>(body)();
    } catch (...) {}
}

}  // namespace td
