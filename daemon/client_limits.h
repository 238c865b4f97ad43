// The bounds on clients: how many may be connected, and what each may hold
// in the daemon. A client over a bound is refused or dropped; the others go
// on as before.
#pragma once

#include <cstddef>

namespace tallidord {

inline constexpr size_t kMaxClients = 256;
inline constexpr size_t kMaxClientsPerUid = 32;
// What a client may have sent that the protocol has not taken yet; a client
// that fills it is dropped.
inline constexpr size_t kInputBufferBytes = 16 * 1024;
// What the daemon may hold for a client that does not read; a client whose
// queue would grow beyond it is dropped.
inline constexpr size_t kOutputQueueBytes = 128 * 1024;

enum class LimitVerdict { Admitted, DaemonFull, UserFull };

// `connected`: the clients connected now; `ofUid`: those of the new client's uid.
constexpr LimitVerdict CheckClientLimits(size_t connected, size_t ofUid) {
    if (connected >= kMaxClients) return LimitVerdict::DaemonFull;
    if (ofUid >= kMaxClientsPerUid) return LimitVerdict::UserFull;
    return LimitVerdict::Admitted;
}

}  // namespace tallidord
