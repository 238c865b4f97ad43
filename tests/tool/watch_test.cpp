#include <nlohmann/json.hpp>
#include <sstream>

#include "tool_process.h"

namespace {

using WatchTest = ToolTest;

std::vector<nlohmann::json> JsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

std::string KeyId() {
    const ToolRun run = RunTool({"--sim", "--json", "key"});
    return nlohmann::json::parse(run.out)["id"].get<std::string>();
}

TEST_F(WatchTest, SeesTheKeyTakenOffAndEndsWhenTheReaderGoes) {
    const ToolRun run = Sim({"--json", "watch", "--sim-remove-after", "200ms", "--sim-unplug-after", "400ms"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 2u) << run;
    EXPECT_EQ(lines[0]["event"], "key");
    EXPECT_EQ(lines[0]["status"], "KEY_REMOVED");
    EXPECT_EQ(lines[0]["keyPresent"], false);
    EXPECT_EQ(lines[0]["familyCode"], "23") << "the removed key is named";
    EXPECT_EQ(lines[0]["id"], KeyId());
    EXPECT_EQ(lines[1]["event"], "gone");
}

TEST_F(WatchTest, StopsAfterCountAndSwitchesEventModeOff) {
    const ToolRun run =
        Sim({"--trace", "watch", "--sim-remove-after", "200ms", "--sim-place-after", "400ms", "--count", "2"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const size_t removed = run.out.find("KEY_REMOVED");
    const size_t present = run.out.find("KEY_PRESENT");
    ASSERT_NE(removed, std::string::npos) << run;
    ASSERT_NE(present, std::string::npos) << run;
    EXPECT_LT(removed, present);
    const std::string sent = TracedText(run.err, "sent");
    EXPECT_NE(sent.find("evs"), std::string::npos) << run;
    EXPECT_EQ(sent.substr(sent.size() - 3), "evl") << "event mode must be switched off last";
}

TEST_F(WatchTest, CtrlCSwitchesEventModeOffAndEndsCleanly) {
    const ToolRun run = Sim({"--trace", "watch"}, "", "Ctrl-C stops");
    ASSERT_EQ(run.exitStatus, 0) << run;
    const std::string sent = TracedText(run.err, "sent");
    EXPECT_EQ(sent.substr(sent.size() - 3), "evl") << run;
    EXPECT_NE(TracedText(run.err, "recv").find("Eventmode off"), std::string::npos) << run;
}

}  // namespace
