/*
 * Runs the tool's watch command, mostly on simulated readers, and checks its event lines, its
 * messages and the commands traced to the readers. Timed options plug and unplug readers or place
 * and remove keys during a run, so the tests rest on the order of events, not on exact times. In
 * the traces evs switches event mode on and evl switches it off; a reader still there at the end
 * must get its evl.
 */
#include <nlohmann/json.hpp>
#include <sstream>

#include "tool_process.h"

namespace {

using WatchTest = ToolTest;

// Parses one JSON document per line. A line that is not JSON throws and so fails the test, which
// means nothing else may be mixed into the output.
std::vector<nlohmann::json> JsonLines(const std::string& out) {
    std::vector<nlohmann::json> lines;
    std::istringstream stream(out);
    for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

// Asks in a run of its own, so comparing the result with a watch run relies on the simulator
// giving its default key the same ID each time.
std::string KeyId() {
    const ToolRun run = RunTool({"--sim", "--json", "key"});
    return nlohmann::json::parse(run.out)["id"].get<std::string>();
}

TEST_F(WatchTest, SeesTheKeyTakenOffAndEndsWhenTheReaderGoes) {
    // The key goes at 200 ms and the reader at 400 ms, so the removal is reported while the reader
    // is still there, and exactly three lines come out.
    const ToolRun run = Sim({"--json", "watch", "--sim-remove-after", "200ms", "--sim-unplug-after", "400ms"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run;
    EXPECT_EQ(lines[0]["event"], "current") << "the key already on the reader comes first";
    EXPECT_EQ(lines[0]["keyPresent"], true);
    EXPECT_EQ(lines[1]["event"], "key");
    EXPECT_EQ(lines[1]["status"], "KEY_REMOVED");
    EXPECT_EQ(lines[1]["keyPresent"], false);
    EXPECT_EQ(lines[1]["familyCode"], "23") << "the removed key is named";
    EXPECT_EQ(lines[1]["id"], KeyId());
    EXPECT_EQ(lines[2]["event"], "gone");
    for (const auto& line : lines) EXPECT_EQ(line["reader"], 0);
}

// Every reader is watched, each line tagged with its reader; when one goes
// the others are still watched, and each has event mode switched off at the
// end.
TEST_F(WatchTest, WatchesEveryReaderAndGoesOnWhenOneGoes) {
    const ToolRun run = Sim({"--sim-readers", "2", "--trace", "watch", "--sim-unplug-after", "300ms"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.out.find("reader 0  on it"), std::string::npos) << run;
    EXPECT_NE(run.out.find("reader 1  on it"), std::string::npos) << run;
    EXPECT_NE(run.out.find("reader 0  gone"), std::string::npos) << run;
    EXPECT_EQ(run.out.find("reader 1  gone"), std::string::npos) << run;
    EXPECT_NE(run.err.find("watching readers 0, 1"), std::string::npos) << run;
    // Reader 1 is not unplugged, so the run ends because the schedule is over, not for want of
    // readers.
    EXPECT_NE(run.err.find("the simulator's schedule has played"), std::string::npos) << run;
    const std::string sent = TracedText(run.err, "sent");
    size_t on = 0, off = 0;
    // Each search starts one past the last match, so the loops count every evs and evl: two on but
    // one off, as reader 0 had gone before the end.
    for (size_t at = sent.find("evs"); at != std::string::npos; at = sent.find("evs", at + 1)) ++on;
    for (size_t at = sent.find("evl"); at != std::string::npos; at = sent.find("evl", at + 1)) ++off;
    EXPECT_EQ(on, 2u) << run;
    EXPECT_EQ(off, 1u) << "only the reader still there is switched off\n" << run;
}

// Watch ends by itself when the simulator's schedule has nothing more to
// play, with or without --count.
TEST_F(WatchTest, SimulatorScheduleNeverHangs) {
    ToolRun run = Sim({"--sim-key", "none", "--json", "watch", "-n", "1", "--sim-place-after", "300ms"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    auto lines = JsonLines(run.out);
    // The first line tells the state at the start and does not use up the count of 1; otherwise
    // the run would end before the key is placed at 300 ms.
    ASSERT_EQ(lines.size(), 2u) << run;
    EXPECT_EQ(lines[0]["event"], "current");
    EXPECT_EQ(lines[0]["keyPresent"], false);
    EXPECT_EQ(lines[1]["status"], "KEY_PRESENT") << "a key of the default family is placed";
    EXPECT_EQ(lines[1]["familyCode"], "23");

    // Only one of the five events asked for can come, so the end of the schedule has to stop the
    // run.
    run = Sim({"watch", "-n", "5", "--sim-remove-after", "100ms"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.out.find("KEY_REMOVED"), std::string::npos) << run;
}

TEST_F(WatchTest, StopsAfterCountAndSwitchesEventModeOff) {
    const ToolRun run =
        Sim({"--trace", "watch", "--sim-remove-after", "200ms", "--sim-place-after", "400ms", "--count", "2"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    // The removal at 200 ms and the placing at 400 ms are the two events that fill the count.
    const size_t removed = run.out.find("KEY_REMOVED");
    const size_t present = run.out.find("KEY_PRESENT");
    ASSERT_NE(removed, std::string::npos) << run;
    ASSERT_NE(present, std::string::npos) << run;
    EXPECT_LT(removed, present);
    const std::string sent = TracedText(run.err, "sent");
    EXPECT_NE(sent.find("evs"), std::string::npos) << run;
    // Comparing the last three characters fails if anything is sent after evl.
    EXPECT_EQ(sent.substr(sent.size() - 3), "evl") << "event mode must be switched off last";
}

TEST_F(WatchTest, CtrlCAndSigtermSwitchEventModeOffAndEndCleanly) {
    // Either signal counts as a normal end: status 0, evl as the last command sent, and the
    // reader's answer to it received.
    for (int signal : {SIGINT, SIGTERM}) {
        const ToolRun run = Sim({"--trace", "watch"}, "", "Ctrl-C stops", signal);
        ASSERT_EQ(run.exitStatus, 0) << run;
        const std::string sent = TracedText(run.err, "sent");
        EXPECT_EQ(sent.substr(sent.size() - 3), "evl") << run;
        EXPECT_NE(TracedText(run.err, "recv").find("Eventmode off"), std::string::npos) << run;
    }
}

// With --wait, watch goes on when the last reader goes and takes on a
// reader that arrives, here under the device ID the first one left; event
// mode is switched off on it at the end.
TEST_F(WatchTest, WaitTakesOnAReaderThatArrivesAfterTheLastWent) {
    // The first reader goes 200 ms before the next one comes, so for a while there is none, which
    // would end a watch without --wait.
    ToolRun run = Sim({"--json", "watch", "--wait", "--sim-unplug-after", "200ms", "--sim-plug-after", "400ms"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto lines = JsonLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run;
    EXPECT_EQ(lines[0]["event"], "current");
    EXPECT_EQ(lines[0]["id"], "5A00000003E9");
    EXPECT_EQ(lines[1]["event"], "gone");
    EXPECT_EQ(lines[2]["event"], "current") << "the reader that arrived, with its key";
    // Both readers are numbered 0, so the key ID tells them apart: it ends in 3E9 before and 3EA
    // after.
    EXPECT_EQ(lines[2]["id"], "5A00000003EA");
    for (const auto& line : lines) EXPECT_EQ(line["reader"], 0);

    // Here both first readers stay, so the one plugged in at 100 ms gets the next number, 2. The
    // removal at 300 ms comes after that and shows that reader 0 is still watched.
    run = Sim({"--sim-readers", "2", "--trace", "watch", "--wait", "--sim-plug-after", "100ms", "--sim-remove-after",
               "300ms"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.err.find("watching readers 0, 1 and waiting for more; Ctrl-C stops"), std::string::npos) << run;
    EXPECT_NE(run.err.find("reader 2 arrived; watching it"), std::string::npos) << run;
    EXPECT_NE(run.out.find("reader 2  on it"), std::string::npos) << run;
    EXPECT_NE(run.out.find("reader 0  KEY_REMOVED"), std::string::npos) << run;
    const std::string sent = TracedText(run.err, "sent");
    size_t on = 0, off = 0;
    for (size_t at = sent.find("evs"); at != std::string::npos; at = sent.find("evs", at + 1)) ++on;
    for (size_t at = sent.find("evl"); at != std::string::npos; at = sent.find("evl", at + 1)) ++off;
    // No reader goes in this run, so on and off match: two readers at the start and one arrival
    // make three.
    EXPECT_EQ(on, 3u) << run;
    EXPECT_EQ(off, 3u) << "the end switches all three off\n" << run;
}

// Without a reader, the readers' library waits for one until Ctrl-C; on
// Linux it has /dev watched for their nodes.
TEST_F(WatchTest, WaitWithoutReadersGoesOnUntilCtrlC) {
    // No --sim is passed here, so there is no schedule to end the run; SIGINT has to, and with
    // status 0.
    const ToolRun run = RunTool({"watch", "--wait"}, "", "Ctrl-C stops", SIGINT);
    EXPECT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.err.find("Ctrl-C stops"), std::string::npos) << run;
}

}  // namespace
