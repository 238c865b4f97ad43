// tdusb daemon status and daemon sim against a tallidord --sim started by
// the test (the daemon tests' harness), against peers that are not a
// daemon of this version, and with no daemon at all; and the mode that
// --version and list tell.
#include <pwd.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "daemon_process.h"
#include "protocol/daemon_wire.h"
#include "tool_process.h"

namespace {

using daemon_test::DaemonProcess;
using daemon_test::DaemonStart;
using daemon_test::TempFolder;

// Runs tdusb with only the variables and the user a test names. No --sim is added here, so unless
// `args` carries it, the run reaches whatever daemon or mode the environment and options select.
ToolRun RunWith(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& env = {},
                std::optional<std::pair<uid_t, gid_t>> runAs = std::nullopt) {
    RunOptions options;
    options.environment = env;
    options.runAs = runAs;
    return RunProgram(TDUSB_PATH, args, options);
}

// Hands the standard output of `run` to the validator script and returns the script's own run, so
// exit status 0 here means the document matched the schema and not that tdusb succeeded. Callers
// check the exit status of `run` themselves.
ToolRun Validated(const ToolRun& run, const std::string& schema) {
    return RunProgram("/usr/bin/python3",
                      {TDUSB_VALIDATOR, std::string(TDUSB_SCHEMA_DIR) + "/" + schema + ".schema.json"}, run.out);
}

// A daemon with two virtual readers on a socket of its own.
class DaemonCommandTest : public ::testing::Test {
  protected:
    // Runs before each test, so a test that wants other daemon options first drops this daemon and
    // then calls Start again.
    void SetUp() override { Start({"--sim", "--sim-readers", "2"}); }

    // Every daemon of one test serves on the same path. make_unique builds the new process before
    // the assignment destroys the old one, so a restart needs daemon_.reset() first, or two
    // daemons would meet at one socket.
    void Start(std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--socket", socket_});
        daemon_ = std::make_unique<DaemonProcess>(DaemonStart{.arguments = arguments});
    }

    // Puts "daemon --socket PATH" in front, so `args` starts at the subcommand, such as {"sim",
    // "remove"}. Options that belong before "daemon", such as --json, can't go through here; those
    // tests call RunWith.
    ToolRun Tool(std::vector<std::string> args, std::optional<std::pair<uid_t, gid_t>> runAs = std::nullopt) const {
        args.insert(args.begin(), {"daemon", "--socket", socket_});
        return RunWith(args, {}, runAs);
    }

    // Names the socket through TALLIDOR_USB_SOCKET where Tool uses --socket, so both ways of
    // choosing a daemon are exercised. Parsing with exceptions off turns malformed output into a
    // discarded value instead of a throw at this point.
    nlohmann::json Status() const {
        const ToolRun run = RunWith({"--json", "daemon", "status"}, {{"TALLIDOR_USB_SOCKET", socket_}});
        EXPECT_EQ(run.exitStatus, 0) << run;
        return nlohmann::json::parse(run.out, nullptr, false);
    }

    // Keeps the order in which status lists the readers, so comparisons with the result also check
    // that order.
    static std::vector<uint32_t> Keys(const nlohmann::json& status) {
        std::vector<uint32_t> keys;
        for (const auto& reader : status["readers"]) keys.push_back(reader["key"]);
        return keys;
    }

    // The order of these members matters: socket_ is built from folder_.path, and destruction runs
    // backwards, so the daemon goes before the folder that holds its socket.
    TempFolder folder_;
    std::string socket_ = folder_.path + "/tallidord.sock";
    std::unique_ptr<DaemonProcess> daemon_;
};

TEST_F(DaemonCommandTest, StatusShowsTheReadersAndThisUsersClient) {
    const ToolRun run = Tool({"status"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_NE(run.out.find("daemon 2.3.7 on " + socket_ + ": virtual readers\n"), std::string::npos) << run;
    // Header and rows are compared as one string, which pins the column widths and the order of
    // the readers as well as the values.
    EXPECT_NE(run.out.find("READER  PATH       SERIAL  STATE   WATCHERS  HOLDER\n"
                           "1       sim:hid#1  1001    closed  0         -\n"
                           "2       sim:hid#2  1002    closed  0         -\n"),
              std::string::npos)
        << run;
    // The tool's own connection is the one client, shown under its user's name.
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_NE(run.out.find("clients: 1 in all, 1 shown\n"), std::string::npos) << run;
    EXPECT_NE(run.out.find(std::string("  ") + user->pw_name + "  -\n"), std::string::npos) << run;
}

// Each order, then what status shows: the keys of the readers there.
struct OrderStep {
    std::vector<std::string> args;  // after "daemon --socket PATH sim"
    int exitStatus;
    std::string says;  // on standard error
    std::vector<uint32_t> readersAfter;
};

// All steps go to one daemon, so each row builds on the rows before it. Unplugging takes reader 1
// away and leaves {2}; plugging then gives the new reader key 3 rather than 1 again, and the later
// order to reader 1 fails because it is gone. Moving or adding a row changes what the following
// rows must expect. Exit status 1 is an order the daemon could not carry out, 2 a command line
// that tdusb rejects.
TEST_F(DaemonCommandTest, OrdersChangeWhatStatusShows) {
    const std::vector<OrderStep> steps = {
        {{"remove"}, 0, "daemon: remove done on the first virtual reader", {1, 2}},
        {{"place", "-d", "2", "--family", "37"}, 0, "daemon: place done on reader 2", {1, 2}},
        {{"unplug"}, 0, "daemon: unplug done on the first virtual reader", {2}},
        {{"plug"}, 0, "daemon: plug done on a new reader", {2, 3}},
        {{"unplug", "-d", "3"}, 0, "daemon: unplug done on reader 3", {2}},
        {{"remove", "-d", "1"}, 1, "the daemon has no such virtual reader", {2}},
        {{"remove", "--family", "23"}, 2, "--family is for 'daemon sim place' only", {2}},
        {{"place", "--family", "2g"}, 2, "--family", {2}},
        {{"jump"}, 2, "jump", {2}},
    };
    for (const OrderStep& step : steps) {
        std::vector<std::string> args{"sim"};
        args.insert(args.end(), step.args.begin(), step.args.end());
        const ToolRun run = Tool(args);
        SCOPED_TRACE(testing::PrintToString(step.args));
        EXPECT_EQ(run.exitStatus, step.exitStatus) << run;
        EXPECT_NE(run.err.find(step.says), std::string::npos) << run;
        // Asked after the failing orders too, to show that a refused order leaves the readers as
        // they were.
        EXPECT_EQ(Keys(Status()), step.readersAfter);
    }
}

TEST_F(DaemonCommandTest, JsonMatchesItsSchemas) {
    struct Case {
        std::vector<std::string> args;
        std::string schema;
        // Zero unless a row says otherwise, so only the failing case has to name it.
        int exitStatus = 0;
    };
    // The last row asks for reader 7 while the daemon has 1 and 2. With --json such a failure
    // still writes a document to standard output, and that one follows the error schema.
    const std::vector<Case> cases = {
        {{"status"}, "daemon-status"},
        {{"sim", "place", "-d", "2", "--family", "37"}, "daemon-sim"},
        {{"sim", "remove"}, "daemon-sim"},
        {{"sim", "remove", "-d", "7"}, "error", 1},
    };
    for (const Case& json : cases) {
        std::vector<std::string> args{"--json", "daemon", "--socket", socket_};
        args.insert(args.end(), json.args.begin(), json.args.end());
        const ToolRun run = RunWith(args);
        SCOPED_TRACE(testing::PrintToString(json.args));
        // A run that ended differently may have written another kind of document, so the test
        // stops before a schema mismatch can hide the real cause.
        ASSERT_EQ(run.exitStatus, json.exitStatus) << run;
        const ToolRun check = Validated(run, json.schema);
        EXPECT_EQ(check.exitStatus, 0) << check << "\n--- tdusb\n" << run;
    }
    // A schema gives the shape only; these checks compare values with what the fixture started.
    // The one client is this status call itself, as the tools run above have exited.
    const nlohmann::json status = Status();
    EXPECT_EQ(status["daemon"]["virtualReaders"], true);
    EXPECT_EQ(status["clientsInAll"], 1);
    EXPECT_EQ(status["clients"][0]["uid"], geteuid());
    EXPECT_EQ(status["readers"][1]["serialNumber"], "1002");
}

// A user the daemon does not admit: kept out by the socket's mode (0660 in
// plugdev), or, with --allow-user (the socket 0666), by the daemon's check.
TEST_F(DaemonCommandTest, AUserOutsideTheGroupIsRefused) {
    // Only root may change to another user's ids before starting a program.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run tdusb as another user";
    const passwd* nobody = getpwnam("nobody");
    // 65534 stands in for both ids on a system without that account.
    const std::pair<uid_t, gid_t> stranger{nobody != nullptr ? nobody->pw_uid : 65534,
                                           nobody != nullptr ? nobody->pw_gid : 65534};
    ToolRun run = Tool({"status"}, stranger);
    EXPECT_EQ(run.exitStatus, 1) << run;
    EXPECT_NE(run.err.find("this user may not use the daemon's socket"), std::string::npos) << run;

    // The first daemon has to end before the second takes over the same socket path.
    daemon_.reset();
    // Allowing root by name still leaves the stranger out. The connection now succeeds and the
    // refusal comes from the daemon, which is why the expected message differs from the one above.
    Start({"--sim", "--allow-user", "root"});
    run = Tool({"status"}, stranger);
    EXPECT_EQ(run.exitStatus, 1) << run;
    EXPECT_NE(run.err.find("the daemon at " + socket_ + " refused this user"), std::string::npos) << run;
    run = Tool({"sim", "remove"}, stranger);
    EXPECT_NE(run.err.find("refused this user"), std::string::npos) << run;
}

TEST_F(DaemonCommandTest, ADaemonOfRealReadersTakesNoOrders) {
    daemon_.reset();
    // Without --sim the daemon serves real readers. Nothing below needs one to be attached: status
    // must succeed either way, and the order is turned down because of the kind of daemon.
    Start({});
    const ToolRun status = Tool({"status"});
    EXPECT_EQ(status.exitStatus, 0) << status;
    EXPECT_NE(status.out.find(": real readers\n"), std::string::npos) << status;
    const ToolRun order = Tool({"sim", "place"});
    EXPECT_EQ(order.exitStatus, 1) << order;
    EXPECT_NE(order.err.find("has real readers; it takes no simulator orders"), std::string::npos) << order;
}

// A peer at the socket that answers the Hello with `answer` and closes.
class FakePeer {
  public:
    // The socket listens before the thread starts, so a tool run right after construction can
    // connect even if accept has not been reached yet. fd_ is declared ahead of thread_ because
    // the thread uses it at once. The answer is moved into the lambda, which keeps the bytes alive
    // after the constructor returns.
    FakePeer(const std::string& path, std::vector<uint8_t> answer) : fd_(daemon_test::ListenAt(path)) {
        thread_ = std::thread([this, answer = std::move(answer)] {
            const int client = ::accept(fd_, nullptr, nullptr);
            if (client < 0) return;
            uint8_t hello[64];
            // Takes the Hello off the socket before the close below; on Linux, closing a local
            // socket with unread data would show the tool a connection reset instead of an orderly
            // end.
            [[maybe_unused]] const ssize_t got = ::recv(client, hello, sizeof hello, 0);
            // MSG_NOSIGNAL makes a tool that has already hung up a failed send rather than a
            // SIGPIPE that would end the whole test program.
            [[maybe_unused]] const ssize_t sent = ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
            ::close(client);
        });
    }
    ~FakePeer() {
        // The thread still uses fd_, so the join comes before the close. It waits for accept to
        // return, so each peer must be given a connection before it is destroyed.
        thread_.join();
        ::close(fd_);
    }

  private:
    int fd_;
    std::thread thread_;
};

TEST(DaemonCommandErrors, SayWhatIsAtTheSocket) {
    struct Case {
        const char* name;
        std::optional<std::vector<uint8_t>> peerAnswer;  // none: nothing listens there
        bool staleFile;                                  // a socket file nobody listens on
        std::string says;
    };
    // Two rows have no listener, and three have a peer whose answer is wrong in its own way: a
    // Welcome of protocol 2.1, bytes that are no frame, and a well-formed message that is not a
    // Welcome.
    const std::vector<Case> cases = {
        {"NoSocketFile", std::nullopt, false, "no daemon serves on"},
        {"StaleSocketFile", std::nullopt, true, "no daemon serves on"},
        {"OtherMajorVersion", td::wire::EncodeDaemonMessage(0, td::wire::Welcome{2, 1, 0, "9.0.0"}), false,
         "speaks version 2.1 of the protocol, this tool 1.0"},
        {"NotAFrame", std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x7F, 0, 0}, false, "is not the reader daemon"},
        {"NoWelcome", td::wire::EncodeDaemonMessage(0, td::wire::Working{}), false, "is not the reader daemon"},
    };
    for (const Case& error : cases) {
        SCOPED_TRACE(error.name);
        TempFolder folder;
        const std::string socket = folder.path + "/tallidord.sock";
        // Closing a listening local socket does not remove its file, which leaves exactly the
        // stale path this case needs.
        if (error.staleFile) ::close(daemon_test::ListenAt(socket));
        // Declared after the folder, so at the end of each case the peer is joined and closed
        // before its folder goes away.
        std::optional<FakePeer> peer;
        if (error.peerAnswer) peer.emplace(socket, *error.peerAnswer);
        // The plain form runs first. Cases with a peer stop after it, so the JSON error document
        // is checked for the two cases without a listener.
        for (const bool json : {false, true}) {
            std::vector<std::string> args{"daemon", "status"};
            if (json) args.insert(args.begin(), "--json");
            const ToolRun run = RunWith(args, {{"TALLIDOR_USB_SOCKET", socket}});
            EXPECT_EQ(run.exitStatus, 1) << run;
            EXPECT_NE(run.err.find(error.says), std::string::npos) << run;
            if (json) {
                EXPECT_EQ(Validated(run, "error").exitStatus, 0) << run;
            }
            // The fake peer answers one connection.
            if (error.peerAnswer) break;
        }
    }
}

// --version and list say which way the library would reach the readers.
TEST_F(DaemonCommandTest, VersionAndListTellTheLibrarysMode) {
    TempFolder empty;
    const std::string absent = empty.path + "/none.sock";
    // A socket that accepts (its backlog) and never answers: the library
    // stays with it rather than race a daemon for the readers.
    const std::string silent = empty.path + "/silent.sock";
    const int silentListener = daemon_test::ListenAt(silent);
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string line;
    };
    // Each line is the full text expected for its environment. An explicit "direct" wins over a
    // serving daemon, and an explicit "daemon" stays in force with none there, while an unset mode
    // falls back to direct. The last row gives an unknown mode made of a terminal escape: it
    // counts as auto, and its ESC byte must be printed as the four characters \x1B.
    const std::vector<Case> cases = {
        {{{"TALLIDOR_USB_SOCKET", socket_}}, "mode: daemon (socket " + socket_ + ")"},
        {{{"TALLIDOR_USB_SOCKET", socket_}, {"TALLIDOR_USB_MODE", "auto"}}, "mode: daemon (socket " + socket_ + ")"},
        {{{"TALLIDOR_USB_SOCKET", socket_}, {"TALLIDOR_USB_MODE", "direct"}},
         "mode: direct (TALLIDOR_USB_MODE=direct)"},
        {{{"TALLIDOR_USB_SOCKET", absent}}, "mode: direct (no daemon answers on " + absent + ")"},
        {{{"TALLIDOR_USB_SOCKET", absent}, {"TALLIDOR_USB_MODE", "daemon"}},
         "mode: daemon (socket " + absent + "; no daemon answers)"},
        {{{"TALLIDOR_USB_SOCKET", silent}},
         "mode: daemon (socket " + silent + "; the daemon does not answer: no readers)"},
        {{{"TALLIDOR_USB_SOCKET", socket_}, {"TALLIDOR_USB_MODE", "\x1b[2J"}},
         "mode: daemon (socket " + socket_ + "; TALLIDOR_USB_MODE '\\x1B[2J' is not direct, daemon or auto: auto)"},
    };
    for (const Case& mode : cases) {
        SCOPED_TRACE(mode.line);
        for (const char* command : {"--version", "list"}) {
            const ToolRun run = RunWith({command}, mode.env);
            // Both commands succeed even when no daemon answers; the mode line tells the user why
            // there are no readers.
            EXPECT_EQ(run.exitStatus, 0) << run;
            // The line feeds on both sides demand a whole line, so extra text before or after the
            // mode fails the test.
            EXPECT_NE(run.out.find("\n" + mode.line + "\n"), std::string::npos) << run;
            EXPECT_FALSE(HoldsControlCharacters(run.out)) << run;
        }
    }
    for (const auto& [command, schema] : {std::pair{"--version", "tool-version"}, std::pair{"list", "list"}}) {
        const ToolRun run = RunWith({"--json", command}, {{"TALLIDOR_USB_SOCKET", socket_}});
        ASSERT_EQ(run.exitStatus, 0) << run;
        EXPECT_EQ(Validated(run, schema).exitStatus, 0) << run;
        const auto document = nlohmann::json::parse(run.out);
        EXPECT_EQ(document["mode"], "daemon");
        EXPECT_EQ(document["socket"], socket_);
    }
    // --sim takes precedence over the environment, although a daemon is serving on that socket.
    const ToolRun sim = RunWith({"--sim", "--version"}, {{"TALLIDOR_USB_SOCKET", socket_}});
    EXPECT_NE(sim.out.find("\nmode: direct (the simulator library)\n"), std::string::npos) << sim;
    // Held open until here because the silent case needs a listener for both of its commands.
    close(silentListener);
}

}  // namespace
