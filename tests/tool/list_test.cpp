/*
 * Checks how the tool describes the library, the readers and the key, as a text table and as JSON.
 * All but one of the tests use simulated readers, whose number and serial numbers are known
 * beforehand; the other runs without --sim to see which library is picked.
 */
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace {

using ListTest = ToolTest;

TEST_F(ListTest, TableShowsTheVirtualReader) {
    const ToolRun run = Sim({"list"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.out.find("libTallidorUSBSim"), std::string::npos) << run;
    EXPECT_NE(run.out.find("ID  SERIAL  STATE   RUNS"), std::string::npos) << run;
    EXPECT_NE(run.out.find("1001    closed  firmware  04D8:FE2B"), std::string::npos) << run;
}

// The tool finds the library for real readers beside itself, under its
// SONAME, with no --library.
TEST_F(ListTest, FindsTheReaderLibraryOfTheBuildBesideItself) {
    // RunTool adds no --sim, so the library for real readers is searched for. Nothing is expected
    // of the readers listed, only of the library's name.
    const ToolRun run = RunTool({"list"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.out.find("libTallidorUSB.so.2 (version"), std::string::npos) << run;
}

TEST_F(ListTest, JsonListsEveryReaderOnce) {
    const ToolRun run = Sim({"--sim-readers", "3", "--json", "list"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto document = nlohmann::json::parse(run.out);
    EXPECT_EQ(document["library"]["version"], "2.3.7");
    const auto& readers = document["readers"];
    ASSERT_EQ(readers.size(), 3u) << run;
    // Sets drop duplicates and ignore order: with exactly three entries, a repeated id or serial
    // number leaves a set too small to match.
    std::set<int> ids;
    std::set<std::string> serials;
    for (const auto& reader : readers) {
        ids.insert(reader["deviceId"].get<int>());
        serials.insert(reader["serialNumber"].get<std::string>());
        // JSON has no hex numbers; these are 1240 and 65067, shown as 04D8:FE2B in the table.
        EXPECT_EQ(reader["vendorId"], 0x04D8);
        EXPECT_EQ(reader["productId"], 0xFE2B);
        EXPECT_EQ(reader["state"], "closed");
        EXPECT_EQ(reader["runs"], "firmware");
    }
    EXPECT_EQ(ids, (std::set<int>{0, 1, 2}));
    EXPECT_EQ(serials, (std::set<std::string>{"1001", "1002", "1003"}));
}

TEST_F(ListTest, KeyIdentityAsJson) {
    const ToolRun run = Sim({"--json", "key"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto key = nlohmann::json::parse(run.out);
    EXPECT_EQ(key["status"], "KEY_PRESENT");
    EXPECT_EQ(key["familyCode"], "23");
    EXPECT_EQ(key["id"].get<std::string>().size(), 12u);
    EXPECT_EQ(key["pageSize"], 32);
    EXPECT_EQ(key["pageCount"], 16);
}

}  // namespace
