// The key-reply parser on reply texts, with and without a remembered key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "protocol/key_reply.h"

namespace {

// The wanted fields of a KeyIdentity as strings, so that comparisons go by content and a failure
// prints readable text.
struct Expected {
    int32_t keyPresent;
    std::string status, id, familyCode, crc;
};

// Builds a KeyIdentity from literals. The struct is zeroed first, and snprintf cuts a text that is
// too long for its field and still ends it with a null byte.
KeyIdentity Identity(int32_t keyPresent, const char* status, const char* id, const char* familyCode, const char* crc) {
    KeyIdentity identity{};
    identity.keyPresent = keyPresent;
    std::snprintf(identity.status, sizeof identity.status, "%s", status);
    std::snprintf(identity.id, sizeof identity.id, "%s", id);
    std::snprintf(identity.familyCode, sizeof identity.familyCode, "%s", familyCode);
    std::snprintf(identity.crc, sizeof identity.crc, "%s", crc);
    return identity;
}

// Compares field by field with EXPECT, so one run shows every field that differs. The texts of
// `actual` must be null-terminated; bytes behind the terminator are not compared.
void ExpectIdentity(const KeyIdentity& actual, const Expected& expected) {
    EXPECT_EQ(actual.keyPresent, expected.keyPresent);
    EXPECT_EQ(std::string(actual.status), expected.status);
    EXPECT_EQ(std::string(actual.id), expected.id);
    EXPECT_EQ(std::string(actual.familyCode), expected.familyCode);
    EXPECT_EQ(std::string(actual.crc), expected.crc);
}

// The remembered key of the cases that start with one. Its ID, family code and CRC occur in none
// of the reply texts, so a result that holds them can only have come from the cache.
const KeyIdentity kSeenKey = Identity(1, "KEY_PRESENT", "A1B2C3D4E5F6", "37", "C9");

TEST(KeyReplyParserTest, RepliesGiveIdentitiesAndKeepTheLastKeySeen) {
    // A row gives both inputs of the parser, the text and the key remembered so far, and both of
    // its results. The status inside `cacheAfter` does not count, as the loop below replaces it.
    struct Case {
        const char* text;
        std::optional<KeyIdentity> cacheBefore;
        Expected identity;
        std::optional<Expected> cacheAfter;  // nullopt: no cache
    };
    // kSeenKey in the form the checks take, for the rows in which the remembered key must come
    // through unchanged.
    const Expected seen{1, "KEY_PRESENT", "A1B2C3D4E5F6", "37", "C9"};
    // A key is remembered only with a full 12-character ID. Twelve zeros are remembered when
    // nothing was before, with keyPresent 1 although the identity says 0, but they never replace
    // kSeenKey. A value is the text right behind its label: in "Family Code: ID: 0123456789AB" the
    // family code becomes "ID", and the same letters still serve as the next label. State words
    // and labels are matched with their case, so "KEY PRESENT" gives nothing. A bare "key present"
    // leaves the texts empty rather than filling them from the cache.
    const Case cases[] = {
        // A key put on is remembered.
        {"key present Family Code: 23 ID: 0123456789AB CRC: 5A",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "23", "5A"},
         Expected{1, "", "0123456789AB", "23", "5A"}},
        // Without a state word the ID decides.
        {"Family Code: 23 ID: 0123456789AB CRC: 5A",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "23", "5A"},
         Expected{1, "", "0123456789AB", "23", "5A"}},
        {"Family Code: 00 ID: 000000000000 CRC: 00",
         std::nullopt,
         {0, "KEY_REMOVED", "000000000000", "00", "00"},
         Expected{1, "", "000000000000", "00", "00"}},
        {"Family Code: 00 ID: 000000000000 CRC: 00", kSeenKey, {0, "KEY_REMOVED", "A1B2C3D4E5F6", "37", "C9"}, seen},
        // An ID cut short decides nothing and is not remembered.
        {"Family Code: 23 ID: 01234", std::nullopt, {0, "", "01234", "23", ""}, std::nullopt},
        // "key removed" names the key that went; the labels of the text do not count.
        {"key removed Family Code: 00 ID: 000000000000 CRC: 00",
         kSeenKey,
         {0, "KEY_REMOVED", "A1B2C3D4E5F6", "37", "C9"},
         seen},
        {"key removed Family Code: 23 ID: 0123456789AB CRC: 5A",
         std::nullopt,
         {0, "KEY_REMOVED", "", "", ""},
         std::nullopt},
        // A present key with the all-zero ID is the key seen last, not present.
        {"key present Family Code: 00 ID: 000000000000 CRC: 00",
         kSeenKey,
         {0, "KEY_PRESENT", "A1B2C3D4E5F6", "37", "C9"},
         seen},
        // Labels are looked for behind the state word, each behind the label before.
        {"ID: 999999999999 key present Family Code: 14 ID: 0123456789AB CRC: 77",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "14", "77"},
         Expected{1, "", "0123456789AB", "14", "77"}},
        {"CRC: 11 Family Code: 23 ID: 0123456789AB CRC: 22",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "23", "22"},
         Expected{1, "", "0123456789AB", "23", "22"}},
        {"key present Family Code: ID: 0123456789AB CRC: 5A",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "ID", "5A"},
         Expected{1, "", "0123456789AB", "ID", "5A"}},
        {"key present ID: 0123456789AB CRC: 5A",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "", "5A"},
         Expected{1, "", "0123456789AB", "", "5A"}},
        {"key present Family Code: 23 CRC: 5A", std::nullopt, {1, "KEY_PRESENT", "", "23", "5A"}, std::nullopt},
        // Values take at most their field's length, and as much as the text has.
        {"key present Family Code: 2345 ID: 0123456789ABCDEF CRC: 5A6B",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "23", "5A"},
         Expected{1, "", "0123456789AB", "23", "5A"}},
        {"key present Family Code: 23 ID: 0123456789AB CRC: 5",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "23", "5"},
         Expected{1, "", "0123456789AB", "23", "5"}},
        {"key present Family Code: 23 ID: 0123456789AB CRC: ",
         std::nullopt,
         {1, "KEY_PRESENT", "0123456789AB", "23", ""},
         Expected{1, "", "0123456789AB", "23", ""}},
        {"key present", kSeenKey, {1, "KEY_PRESENT", "", "", ""}, seen},
        // Nothing known: an empty identity, and still success.
        {"NOK", kSeenKey, {0, "", "", "", ""}, seen},
        {"Eventmode on", std::nullopt, {0, "", "", "", ""}, std::nullopt},
        {"KEY PRESENT Family code: 23 id: 0123456789AB", std::nullopt, {0, "", "", "", ""}, std::nullopt},
    };
    for (const Case& c : cases) {
        // Names the reply in each failure. The reply of zeros without a state word stands in two
        // rows, which differ in the key remembered before.
        SCOPED_TRACE(c.text);
        const td::ParsedKeyReply parsed = td::ParseKeyReply(c.text, c.cacheBefore);
        ExpectIdentity(parsed.identity, c.identity);
        const auto& cache = parsed.rememberedKey;
        // Has to end the test on a mismatch, since both optionals are dereferenced below on the
        // strength of this check.
        ASSERT_EQ(cache.has_value(), c.cacheAfter.has_value());
        if (cache) {
            // The remembered key's status is never written by the parser.
            Expected after = *c.cacheAfter;
            // The status wanted is the one the cache had before the call. A first key is therefore
            // remembered with an empty status even though its identity says "KEY_PRESENT", while
            // kSeenKey keeps the "KEY_PRESENT" it came with.
            after.status = c.cacheBefore ? std::string(c.cacheBefore->status) : "";
            ExpectIdentity(*cache, after);
        }
    }
}

// An empty reply is no sign of removal: the identity comes back blank, not as "KEY_REMOVED" with
// the remembered key's ID.
TEST(KeyReplyParserTest, AnEmptyTextGivesAnEmptyIdentityAndKeepsTheRememberedKey) {
    const td::ParsedKeyReply parsed = td::ParseKeyReply("", kSeenKey);
    ExpectIdentity(parsed.identity, {0, "", "", "", ""});
    // Guards the dereference in the next line.
    ASSERT_TRUE(parsed.rememberedKey.has_value());
    EXPECT_EQ(std::string(parsed.rememberedKey->id), "A1B2C3D4E5F6");
}

// Each of the last four checks fills exactly one text, so leaving any of the four fields out of
// the function would fail one of them.
TEST(KeyIdentityEmptyTest, LooksAtTheTextsOnly) {
    // Takes the identity by value, which gives the temporaries from Identity() an address to pass
    // on.
    const auto empty = [](KeyIdentity identity) { return td::IsKeyIdentityEmpty(&identity); };
    // A null pointer counts as empty, so callers may pass one.
    EXPECT_TRUE(td::IsKeyIdentityEmpty(nullptr));
    // keyPresent is 1 here and the identity is still empty: the number plays no part.
    EXPECT_TRUE(empty(Identity(1, "", "", "", "")));
    EXPECT_FALSE(empty(Identity(0, "KEY_REMOVED", "", "", "")));
    // Twelve zeros are text like any other here, although the parser treats such an ID as no key
    // of its own.
    EXPECT_FALSE(empty(Identity(0, "", "000000000000", "", "")));
    EXPECT_FALSE(empty(Identity(0, "", "", "23", "")));
    EXPECT_FALSE(empty(Identity(0, "", "", "", "5A")));
}

}  // namespace
