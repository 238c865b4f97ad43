// Who is admitted: the decision on a client's uid and groups, as a table.
#include "access_policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tallidord::Admission;
using tallidord::DecideAccess;

constexpr uid_t kDaemonUid = 990;
constexpr gid_t kPlugdev = 46;
// Two named users, so that admitting 1501 shows the list is searched beyond its first entry.
const tallidord::AccessPolicy kPolicy{kDaemonUid, kPlugdev, {1500, 1501}};

// The last two rows hold uids and gids apart: gid 990 does not make a client the daemon's user,
// and uid 46 does not make one a member of group 46. Each result also names the reason for
// admission, not just whether there was one.
TEST(AccessPolicy, AdmitsRootTheDaemonsUserNamedUsersAndGroupMembersOnly) {
    struct Case {
        const char* who;
        uid_t uid;
        std::vector<gid_t> groups;  // primary first
        Admission expected;
    };
    const Case cases[] = {
        {"root, in no group", 0, {0}, Admission::Root},
        {"the daemon's user", kDaemonUid, {kDaemonUid}, Admission::DaemonUser},
        {"a member by its primary group", 1000, {kPlugdev}, Admission::GroupMember},
        {"a member by a supplementary group", 1000, {1000, 24, kPlugdev}, Admission::GroupMember},
        {"a non-member", 1000, {1000, 24, 27}, Admission::Refused},
        {"a non-member with no groups at all", 1000, {}, Admission::Refused},
        {"a user named by --allow-user, not a member", 1501, {1501}, Admission::AllowedUser},
        {"a uid next to a named one", 1502, {1502}, Admission::Refused},
        {"a member whose gid equals the daemon's uid", 1000, {kDaemonUid}, Admission::Refused},
        {"the group's number as a uid", kPlugdev, {kPlugdev + 1}, Admission::Refused},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DecideAccess(c.uid, c.groups, kPolicy), c.expected) << c.who;
    }
}

// The configured group replaces plugdev and is not added to it: with 2000 set, a member of 46 is
// refused. The list of named users is empty, so only the groups can decide.
TEST(AccessPolicy, AnotherAccessGroupAdmitsItsMembersAndNoLongerPlugdevs) {
    const tallidord::AccessPolicy readers{kDaemonUid, 2000, {}};
    EXPECT_EQ(DecideAccess(1000, std::vector<gid_t>{1000, 2000}, readers), Admission::GroupMember);
    EXPECT_EQ(DecideAccess(1000, std::vector<gid_t>{1000, kPlugdev}, readers), Admission::Refused);
}

}  // namespace
