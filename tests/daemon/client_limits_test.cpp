// The bounds on clients, at their edges.
#include "client_limits.h"

#include <gtest/gtest.h>

namespace {

using tallidord::CheckClientLimits;
using tallidord::LimitVerdict;

// The counts leave out the client now asking: with 255 connected it becomes the 256th and is
// admitted, with 256 it is refused. At {256, 32} both bounds are reached, and the daemon's is the
// one reported.
TEST(ClientLimits, RefuseTheClientOverEitherBound) {
    struct Case {
        size_t connected;
        size_t ofUid;
        LimitVerdict expected;
    };
    const Case cases[] = {
        {0, 0, LimitVerdict::Admitted},     {255, 31, LimitVerdict::Admitted},   {255, 32, LimitVerdict::UserFull},
        {256, 0, LimitVerdict::DaemonFull}, {256, 32, LimitVerdict::DaemonFull}, {40, 32, LimitVerdict::UserFull},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckClientLimits(c.connected, c.ofUid), c.expected) << c.connected << " in all, " << c.ofUid;
    }
}

}  // namespace
