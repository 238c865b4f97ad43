// The command line: what the daemon refuses before it starts, and how.
#include <gtest/gtest.h>

#include "daemon_process.h"

namespace {

using daemon_test::DaemonProcess;
using daemon_test::TempFolder;

// Runs the daemon program with refused, accepted and purely informational command lines and judges
// it by exit status and captured output. Each test builds a DaemonProcess. A process meant to end
// by itself is started with waitForReady false, then Wait gives its status and Output its message.
// The one meant to serve is ended with Stop(SIGTERM). Nothing is shared between the tests, and
// each case gets a process of its own.
TEST(DaemonCommandLine, RefusesWrongOptionsWithStatusTwoAndOneLine) {
    TempFolder folder;
    // An absolute path in a folder that exists, so that in the group and user rows the socket
    // cannot be the reason for the refusal.
    const std::string socket = "--socket=" + folder.path + "/d.sock";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        // A fragment looked for anywhere in the output, so the wording around it may change
        // without touching the table.
        const char* said;
    };
    // Limits are probed just outside: 17 readers against a most of 16, divisor 0 against a least
    // of 1. The long path is a slash and 120 letters, 121 bytes where fewer than 108 are allowed.
    const Case cases[] = {
        {{"--sim-readers", "2"}, 2, "--sim-readers needs --sim"},
        {{"--sim-fault", "ver=nok"}, 2, "--sim-fault needs --sim"},
        {{"--sim-plug-after", "1s"}, 2, "--sim-plug-after needs --sim"},
        {{"--sim", "--sim-readers", "17"}, 2, "not in range 1 to 16"},
        {{"--sim", "--sim-key", "2x"}, 2, "two uppercase hexadecimal digits"},
        {{"--sim", "--sim-fault", "gon=nok"}, 2, "the LED commands are not answered"},
        {{"--sim", "--sim-time-divisor", "0"}, 2, "not in range 1 to 1000"},
        {{"--sim", "--sim-remove-after", "5"}, 2, "--sim-remove-after"},
        {{"--sim", "--sim-key", "none", "--sim-remove-after", "1s"}, 2, "no key on the virtual reader"},
        {{"--sim-storm-every", "1s"}, 2, "--sim-storm-every needs --sim"},
        {{"--sim", "--sim-storm-moves", "3"}, 2, "--sim-storm-moves needs --sim-storm-every"},
        {{"--sim", "--sim-storm-after", "1s"}, 2, "--sim-storm-after needs --sim-storm-every"},
        {{"--sim", "--sim-storm-every", "0ms"}, 2, "--sim-storm-every"},
        {{"--sim", "--sim-storm-every", "1s", "--sim-storm-moves", "0"}, 2, "--sim-storm-moves"},
        {{"--socket", "relative.sock"}, 2, "absolute"},
        {{"--socket", "/" + std::string(120, 'a')}, 2, "shorter than 108 bytes"},
        {{socket, "--group", "no-such-group-here"}, 2, "no group 'no-such-group-here'"},
        {{socket, "--allow-user", "no-such-user-here"}, 2, "no user 'no-such-user-here'"},
        {{"--no-such-option"}, 2, "--no-such-option"},
        {{"--sim", "--sim-key", "2\x1b[2J"}, 2, "two uppercase hexadecimal digits"},
    };
    for (const Case& c : cases) {
        // A refused daemon never becomes ready, so the start must not wait for that.
        DaemonProcess daemon({.arguments = c.arguments, .waitForReady = false});
        EXPECT_EQ(daemon.Wait(), c.status) << c.arguments.front();
        const std::string said = daemon.Output();
        EXPECT_NE(said.find(c.said), std::string::npos) << c.arguments.front() << ": " << said;
        // Checked for every row, but the last one is why: its key argument carries an escape
        // character, which the message must not repeat raw.
        EXPECT_EQ(said.find('\x1b'), std::string::npos) << "a control character reached the terminal";
    }
}

TEST(DaemonCommandLine, TakesEverySimulatorOptionOfTdusbAndServes) {
    TempFolder folder;
    // One start with all the options together; --sim-fault comes twice, so a repeated option must
    // be taken too. Stop follows at once, without waiting for the timed moves.
    DaemonProcess daemon({.arguments = {"--socket",
                                        folder.path + "/d.sock",
                                        "--foreground",
                                        "--sim",
                                        "--sim-readers",
                                        "3",
                                        "--sim-key",
                                        "37",
                                        "--sim-bootloader",
                                        "--sim-fault",
                                        "#03=garbage",
                                        "--sim-fault",
                                        "007=late",
                                        "--sim-time-divisor",
                                        "10",
                                        "--sim-save-key",
                                        folder.path + "/key",
                                        "--sim-save-program",
                                        folder.path + "/program",
                                        "--sim-remove-after",
                                        "500ms",
                                        "--sim-place-after",
                                        "1s",
                                        "--sim-unplug-after",
                                        "2s",
                                        "--sim-plug-after",
                                        "3s"}});
    // A refused option would end the process with status 2, so status 0 after SIGTERM shows that
    // the whole list was taken.
    EXPECT_EQ(daemon.Stop(SIGTERM), 0) << daemon.Output();
}

TEST(DaemonCommandLine, HelpAndVersionEndAtOnceWithoutServing) {
    for (const char* option : {"--help", "--version", "-V"}) {
        DaemonProcess daemon({.arguments = {option}, .waitForReady = false});
        EXPECT_EQ(daemon.Wait(), 0) << option;
        // The refusals above put their message into this captured output; a request for help or
        // the version must leave it empty.
        EXPECT_EQ(daemon.Output(), "") << option;
    }
}

}  // namespace
