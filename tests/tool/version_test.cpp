/*
 * Runs the tool as a process and checks the versions it reports for itself and its library, and
 * that simulator options are refused without --sim.
 */
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace {

using VersionTest = ToolTest;

TEST_F(VersionTest, ShowsTheToolAndTheLoadedLibrary) {
    for (const char* flag : {"--version", "-V"}) {
        const ToolRun run = RunTool({flag});
        ASSERT_EQ(run.exitStatus, 0) << run;
        // Searching backwards from position 0 can match only at the start, so the output must
        // begin with this text.
        EXPECT_EQ(run.out.rfind("tdusb 2.3.7\nlibrary 2.3.7 (", 0), 0u) << run;
        EXPECT_NE(run.out.find("libTallidorUSB.so.2)"), std::string::npos) << run;
    }
    const ToolRun run = RunTool({"--sim", "--json", "--version"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const auto version = nlohmann::json::parse(run.out);
    EXPECT_EQ(version["tool"]["version"], "2.3.7");
    EXPECT_EQ(version["library"]["version"], "2.3.7");
    // With --sim the library reported must be the simulator's, not libTallidorUSB.so.2.
    EXPECT_NE(version["library"]["path"].get<std::string>().find("libTallidorUSBSim.so"), std::string::npos);
}

TEST_F(VersionTest, SimulatorOptionsNeedTheSimulator) {
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"--sim-readers", "2", "list"}, {"--sim-bootloader", "list"}, {"--sim-save-key", "k.bin", "key"}}) {
        // Each list starts with the refused option, since args.front() is the name the error must
        // show.
        const ToolRun run = RunTool(args);
        EXPECT_EQ(run.exitStatus, 2) << run;
        EXPECT_NE(run.err.find(args.front() + " needs --sim"), std::string::npos) << run;
    }
}

}  // namespace
