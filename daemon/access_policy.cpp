/*
 * Sorts a client's uid and groups against the policy into one admission reason, the first match
 * winning, and gives each reason a fixed text for the diagnostics.
 */
#include "access_policy.h"

#include <algorithm>

namespace tallidord {

Admission DecideAccess(uid_t uid, std::span<const gid_t> groups, const AccessPolicy& policy) {
    if (uid == 0) return Admission::Root;
    if (uid == policy.daemonUid) return Admission::DaemonUser;
    if (std::find(policy.allowedUids.begin(), policy.allowedUids.end(), uid) != policy.allowedUids.end()) {
        return Admission::AllowedUser;
    }
    // Reached only when no uid rule matched, so a user named in allowedUids who is also in the
    // group is reported as AllowedUser.
    if (std::find(groups.begin(), groups.end(), policy.accessGroup) != groups.end()) return Admission::GroupMember;
    return Admission::Refused;
}

const char* AdmissionText(Admission admission) {
    switch (admission) {
        case Admission::Root:
            return "root";
        case Admission::DaemonUser:
            return "the daemon's own user";
        case Admission::AllowedUser:
            return "a user named by --allow-user";
        case Admission::GroupMember:
            return "a member of the access group";
        default:
            return "refused";
    }
}

}  // namespace tallidord
