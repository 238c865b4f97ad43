// Who may use the daemon: the decision on a client's credentials, made when
// it connects and before any of its bytes is read. Pure: the credentials
// come from the kernel (peer_credentials.h), the policy from the command line.
#pragma once

#include <sys/types.h>

#include <span>
#include <vector>

namespace tallidord {

struct AccessPolicy {
    uid_t daemonUid;
    gid_t accessGroup;               // --group, plugdev by default
    std::vector<uid_t> allowedUids;  // --allow-user
};

enum class Admission {
    Root,
    DaemonUser,
    AllowedUser,
    GroupMember,  // the group is the client's primary or one of its supplementary groups
    Refused,
};

// `groups`: the client's primary group and its supplementary groups.
Admission DecideAccess(uid_t uid, std::span<const gid_t> groups, const AccessPolicy& policy);

// For the diagnostics: "root", "the daemon's user", ...
const char* AdmissionText(Admission admission);

}  // namespace tallidord
