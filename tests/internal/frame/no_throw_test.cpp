// The guard at the C interface: the body's result when it returns, the
// failure value when it throws, whatever it throws.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "support/no_throw.h"

namespace {

using td::CallWithoutThrowing;

// Checks both forms of the guard, with and without a failure value: at compile time that a call to
// either is noexcept, even with a body that throws, and at run time what the caller gets back and
// which effects of the body remain.
static_assert(noexcept(CallWithoutThrowing(-1, [] { return 0; })));
static_assert(noexcept(CallWithoutThrowing([] { throw 1; })));

TEST(CallWithoutThrowing, GivesTheResultOrTheFailureValue) {
    struct Case {
        const char* name;
        std::function<int()> body;
        int expected;
    };
    // A body that returns -1 and one that throws look the same to the caller, so a failure value
    // should lie outside the normal results.
    const Case cases[] = {
        {"returns", [] { return 7; }, 7},
        {"returns the failure value itself", [] { return -1; }, -1},
        {"standard exception", []() -> int { throw std::runtime_error("bad"); }, -1},
        {"allocation failure", []() -> int { throw std::bad_alloc(); }, -1},
        {"not an exception class", []() -> int { throw 42; }, -1},
        {"empty function object", std::function<int()>(), -1},  // throws bad_function_call
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CallWithoutThrowing(-1, c.body), c.expected);
    }
}

TEST(CallWithoutThrowing, GivesAPointerFailureValue) {
    static const char text[] = "path";
    // The result type is named because nullptr has a type of its own. The comparison is of
    // addresses, not of characters.
    EXPECT_EQ(CallWithoutThrowing<const char*>(nullptr, [] { return text; }), text);
    EXPECT_EQ(CallWithoutThrowing<const char*>(nullptr, []() -> const char* { throw std::bad_alloc(); }), nullptr);
}

TEST(CallWithoutThrowing, ABodyWithoutResultStopsAtTheThrowAndKeepsWhatItDidBefore) {
    std::string done;
    // `done` is captured by reference, so what was appended before the throw outlives the
    // unwinding.
    CallWithoutThrowing([&] {
        done += "before ";
        throw std::logic_error("stop");
        done += "after";
    });
    EXPECT_EQ(done, "before ");
    CallWithoutThrowing([&] { done += "whole"; });
    EXPECT_EQ(done, "before whole");
}

}  // namespace
