// Page size and page count of the key on a reader, by its family code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keys_fixture.h"

namespace {

using GeometryTest = KeyTest;

// One reader stays connected while the key on it is swapped, so a value kept from an earlier
// family would show up in the next case. An unknown family such as "99" is no error: size and
// count are both 0.
TEST_F(GeometryTest, FollowsTheFamilyOfTheKeyOnTheReader) {
    struct Case {
        const char* familyCode;  // null: no key
        int32_t pageSize;
        int32_t pageCount;
    };
    const Case cases[] = {
        {"23", 32, 16}, {"14", 32, 1}, {"37", 64, 511}, {"99", 0, 0}, {nullptr, TD_ERR_NO_KEY, 0},
    };
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey(nullptr, &reader);
    for (const Case& c : cases) {
        // The trace needs a real string, hence the substitute for the null family code.
        SCOPED_TRACE(c.familyCode ? c.familyCode : "no key");
        if (c.familyCode) {
            tdSimReaderPlaceKey(reader, c.familyCode, kKeyId, kKeyCrc);
        } else {
            tdSimReaderRemoveKey(reader);
        }
        // Cleared after the key is in place, so the log checked below holds just the commands of
        // the two calls.
        tdSimReaderClearLog(reader);
        EXPECT_EQ(tdUSBGetKeyPageSize(id), c.pageSize);
        // A size is not stored; the last error is the key query's.
        EXPECT_EQ(tdUSBGetLastError(), c.pageSize < 0 ? c.pageSize : TD_OK);
        // The two calls differ without a key: the size call returns TD_ERR_NO_KEY, while the count
        // is 0 and the last error goes back to TD_OK.
        EXPECT_EQ(tdUSBGetNrOfPages(id), c.pageCount);
        EXPECT_EQ(tdUSBGetLastError(), TD_OK);
        // Nothing is remembered: each call asks the reader again.
        EXPECT_EQ(Commands(reader), (std::vector<std::string>{"key", "key"}));
    }
}

TEST_F(GeometryTest, AKeyQueryWithoutReplyMeansNoKey) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    // A count of -1 keeps the fault active through all repeats of the query and through both
    // calls.
    tdSimReaderSetFault(reader, "key", TD_SIM_FAULT_NO_ANSWER, -1, 0);
    EXPECT_EQ(tdUSBGetKeyPageSize(id), TD_ERR_NO_KEY);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NO_KEY);
    EXPECT_EQ(tdUSBGetNrOfPages(id), 0);
}

TEST_F(GeometryTest, NeedsAConnectedReader) {
    tdSimReader* reader = nullptr;
    const int32_t id = ReaderWithKey("23", &reader);
    EXPECT_EQ(tdUSBGetKeyPageSize(kUnknownId), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetNrOfPages(kUnknownId), TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_DEVICE_NOT_FOUND);
    // After a disconnect the id is still known, so the code changes from "not found" to "not
    // connected". Here the page count passes the error on instead of giving 0.
    ASSERT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);
    EXPECT_EQ(tdUSBGetKeyPageSize(id), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(tdUSBGetNrOfPages(id), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(tdUSBGetLastError(), TD_ERR_NOT_CONNECTED);
    EXPECT_EQ(tdSimReaderOutputReportCount(reader), 0);
}

}  // namespace
