// The diagnostics through the exports: what each level writes, where, and
// what no line may hold. Each case runs its calls in a child process (this
// program, started with a scenario's name), since the library reads its two
// variables at load; the parent looks at the file and at the child's
// standard error.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "tallidor_usb_sim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr char kPassword[] = "Sesame-4711";
constexpr int kUnknownId = 77;

// ---- The scenarios, run in the child ----------------------------------------

// One reader with a key and an erase password, entered and connected.
int32_t ConnectedReader() {
    tdSimSetTimeDivisor(50);
    tdSimReader* reader = tdSimPlugReader(4242);
    tdSimReaderSetErasePassword(reader, kPassword);
    tdSimReaderPlaceKey(reader, "23", "0000DEADBEEF", "7A");
    DeviceListEntry entry{};
    if (tdUSBScanDevices() != TD_OK || tdUSBGetDeviceListIndex(&entry, 0) != TD_OK ||
        tdUSBConnectToDevice(entry.deviceId) != TD_OK) {
        return -1;
    }
    return entry.deviceId;
}

// Calls that all succeed, then one that fails.
int OneFailedCall() {
    char version[64];
    if (tdUSBScanDevices() != TD_OK || tdUSBGetLibraryVersion(version, sizeof version) != TD_OK) return 1;
    return tdUSBConnectToDevice(kUnknownId) == TD_ERR_DEVICE_NOT_FOUND ? 0 : 1;
}

// The EEPROM written, then erased with the right and with a wrong password
// (whose reply names the error), from a monitor callback's view too.
int EepromWithPassword() {
    const int32_t id = ConnectedReader();
    if (id < 0) return 1;
    uint8_t image[64];
    for (int i = 0; i < 64; ++i) image[i] = uint8_t(i);
    if (tdUSBWriteDataToEEPROM(id, image, sizeof image) != TD_OK) return 1;
    if (tdUSBDeleteEEPROM(id, kPassword) != TD_OK) return 1;
    if (tdUSBDeleteEEPROM(id, "Sesame-0000") != TD_ERR_WRONG_PASSWORD) return 1;
    return tdUSBDisconnectFromDevice(id) == TD_OK ? 0 : 1;
}

// A little of everything, failures included.
int Busy() {
    const int32_t id = ConnectedReader();
    if (id < 0) return 1;
    uint8_t page[32];
    tdUSBReadPageFromKey(id, 0, page, sizeof page);
    tdUSBReadPageFromKey(id, 999, page, sizeof page);
    tdUSBSetEventmode(id, 1, 1, nullptr, nullptr);
    tdUSBSetEventmode(id, 0, 0, nullptr, nullptr);
    tdUSBDeleteEEPROM(id, kPassword);
    tdUSBDisconnectFromDevice(id);
    tdUSBDisconnectFromDevice(kUnknownId);
    return 0;
}

struct Scenario {
    const char* name;
    int (*run)();
};
constexpr Scenario kScenarios[] = {
    {"one-failed-call", OneFailedCall},
    {"eeprom-with-password", EepromWithPassword},
    {"busy", Busy},
};

int RunScenario(const char* name) {
    for (const Scenario& scenario : kScenarios) {
        if (std::strcmp(scenario.name, name) == 0) return scenario.run();
    }
    return 2;
}

// ---- The parent's side ------------------------------------------------------

std::string ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// What a child run left: its exit status, its standard error.
struct ChildRun {
    int status = -1;
    std::string standardError;
};

class Diagnostics : public ::testing::Test {
  protected:
    void SetUp() override {
        directory_ = fs::temp_directory_path() / ("td-diagnostics-" + std::to_string(getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }
    void TearDown() override { fs::remove_all(directory_); }

    fs::path File(const char* name) const { return directory_ / name; }

    // Starts this program with the scenario, with the environment's own
    // variables of the library replaced by `variables` ("NAME=value").
    ChildRun Start(const char* scenario, const std::vector<std::string>& variables) {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) {
            if (std::strncmp(*entry, "TALLIDOR_USB_DEBUG", 18) != 0) environment.emplace_back(*entry);
        }
        environment.insert(environment.end(), variables.begin(), variables.end());
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);

        const std::string errorFile = (directory_ / "stderr").string();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        std::string program = fs::read_symlink("/proc/self/exe").string();
        std::string flag = "--scenario";
        std::string name = scenario;
        char* argv[] = {program.data(), flag.data(), name.data(), nullptr};
        pid_t child = -1;
        ChildRun run;
        if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) {
            waitpid(child, &run.status, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
        run.standardError = ReadFile(errorFile);
        fs::remove(errorFile);
        return run;
    }

    fs::path directory_;
};

bool Succeeded(const ChildRun& run) {
    return WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0;
}

TEST_F(Diagnostics, LevelZeroWritesNothingAndCreatesNoFile) {
    const std::vector<std::vector<std::string>> settings = {
        {},
        {"TALLIDOR_USB_DEBUG_FILE=" + File("log").string()},
        {"TALLIDOR_USB_DEBUG=0", "TALLIDOR_USB_DEBUG_FILE=" + File("log").string()},
        {"TALLIDOR_USB_DEBUG=", "TALLIDOR_USB_DEBUG_FILE=" + File("log").string()},
    };
    for (const auto& variables : settings) {
        const ChildRun run = Start("busy", variables);
        EXPECT_TRUE(Succeeded(run));
        EXPECT_EQ(run.standardError, "");
        EXPECT_FALSE(fs::exists(File("log")));
    }
}

TEST_F(Diagnostics, LevelOneWritesOneLineForTheFailedCallOnly) {
    const ChildRun run =
        Start("one-failed-call", {"TALLIDOR_USB_DEBUG=1", "TALLIDOR_USB_DEBUG_FILE=" + File("log").string()});
    EXPECT_TRUE(Succeeded(run));
    EXPECT_EQ(run.standardError, "");
    const std::vector<std::string> lines = Lines(ReadFile(File("log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("error: tdUSBConnectToDevice: device 77: TD_ERR_DEVICE_NOT_FOUND (-11)"), std::string::npos)
        << lines[0];
}

TEST_F(Diagnostics, WithoutAFileTheLinesGoToStandardError) {
    const ChildRun run = Start("one-failed-call", {"TALLIDOR_USB_DEBUG=1"});
    EXPECT_TRUE(Succeeded(run));
    const std::vector<std::string> lines = Lines(run.standardError);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("tdUSBConnectToDevice"), std::string::npos) << lines[0];
}

// Each level adds its own lines to the ones below.
TEST_F(Diagnostics, EachLevelAddsItsLines) {
    struct Case {
        const char* level;
        bool information;
        bool trace;
    };
    for (const Case& c :
         {Case{"1", false, false}, Case{"2", false, false}, Case{"3", true, false}, Case{"4", true, true}}) {
        fs::remove(File("log"));
        const ChildRun run = Start(
            "busy", {std::string("TALLIDOR_USB_DEBUG=") + c.level, "TALLIDOR_USB_DEBUG_FILE=" + File("log").string()});
        EXPECT_TRUE(Succeeded(run));
        const std::string log = ReadFile(File("log"));
        EXPECT_NE(log.find("error: tdUSBDisconnectFromDevice: device 77"), std::string::npos) << c.level;
        EXPECT_EQ(log.find("info: device 0: connected to sim:") != std::string::npos, c.information) << c.level;
        EXPECT_EQ(log.find("info: device 0: event mode on") != std::string::npos, c.information) << c.level;
        EXPECT_EQ(log.find("trace: device 0: out, 65 bytes: 00 01 03 65 76 73") != std::string::npos, c.trace)
            << c.level;  // "evs"
    }
}

// A value that is not a level is reported once, without being repeated, and
// leaves the diagnostics off.
TEST_F(Diagnostics, ABadLevelGivesOneLineOnStandardErrorAndLevelZero) {
    const std::string longValue(5000, '1');
    for (const std::string& value : {std::string("5"), std::string("-1"), std::string("1x"), std::string(" 1"),
                                     std::string("\x1b[31mred"), longValue}) {
        const ChildRun run =
            Start("busy", {"TALLIDOR_USB_DEBUG=" + value, "TALLIDOR_USB_DEBUG_FILE=" + File("log").string()});
        EXPECT_TRUE(Succeeded(run));
        const std::vector<std::string> lines = Lines(run.standardError);
        ASSERT_EQ(lines.size(), 1u) << run.standardError;
        EXPECT_NE(lines[0].find("TALLIDOR_USB_DEBUG is not a level from 0 to 4"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find('\x1b'), std::string::npos);
        const std::string message = lines[0].substr(lines[0].find("] ") + 2);  // after the time stamp
        EXPECT_EQ(message.find(value), std::string::npos) << "the value is repeated: " << lines[0];
        EXPECT_FALSE(fs::exists(File("log")));
    }
}

TEST_F(Diagnostics, TheFileIsCreatedForItsOwnerAlone) {
    const mode_t previous = umask(0);  // the mode is the library's, not the umask's doing
    const ChildRun run =
        Start("one-failed-call", {"TALLIDOR_USB_DEBUG=1", "TALLIDOR_USB_DEBUG_FILE=" + File("log").string()});
    umask(previous);
    EXPECT_TRUE(Succeeded(run));
    struct stat file {};
    ASSERT_EQ(stat(File("log").c_str(), &file), 0);
    EXPECT_EQ(file.st_mode & 07777, 0600u);
}

// Lines are appended: a second process adds to what the first wrote.
TEST_F(Diagnostics, LinesAreAppendedToTheFile) {
    for (int run = 0; run < 2; ++run) {
        EXPECT_TRUE(Succeeded(
            Start("one-failed-call", {"TALLIDOR_USB_DEBUG=1", "TALLIDOR_USB_DEBUG_FILE=" + File("log").string()})));
    }
    EXPECT_EQ(Lines(ReadFile(File("log"))).size(), 2u);
}

// A symbolic link at the end of the path is not followed: its target stays
// as it was, the lines go to standard error after one line that says so.
TEST_F(Diagnostics, ASymbolicLinkIsNotFollowed) {
    std::ofstream(File("target")) << "kept\n";
    fs::create_symlink(File("target"), File("link"));
    const ChildRun run =
        Start("one-failed-call", {"TALLIDOR_USB_DEBUG=1", "TALLIDOR_USB_DEBUG_FILE=" + File("link").string()});
    EXPECT_TRUE(Succeeded(run));
    EXPECT_EQ(ReadFile(File("target")), "kept\n");
    const std::vector<std::string> lines = Lines(run.standardError);
    ASSERT_EQ(lines.size(), 2u) << run.standardError;
    EXPECT_NE(lines[0].find("TALLIDOR_USB_DEBUG_FILE cannot be opened"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("the lines go to standard error"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("tdUSBConnectToDevice"), std::string::npos) << lines[1];
}

TEST_F(Diagnostics, AFileNameTooLongIsReportedAndTheLinesGoToStandardError) {
    const ChildRun run =
        Start("one-failed-call", {"TALLIDOR_USB_DEBUG=1", "TALLIDOR_USB_DEBUG_FILE=/" + std::string(5000, 'a')});
    EXPECT_TRUE(Succeeded(run));
    const std::vector<std::string> lines = Lines(run.standardError);
    ASSERT_EQ(lines.size(), 2u) << run.standardError;
    EXPECT_NE(lines[0].find("TALLIDOR_USB_DEBUG_FILE is longer than 4095 bytes"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("tdUSBConnectToDevice"), std::string::npos) << lines[1];
}

// Neither the password nor its bytes appear at any level; at level 4 the
// report that carries it is shown masked, while the other reports are there.
TEST_F(Diagnostics, ThePasswordNeverAppears) {
    std::string passwordHex;
    for (const char c : std::string(kPassword).substr(0, 4)) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02X", static_cast<unsigned char>(c));
        passwordHex += hex;
    }
    for (const char* level : {"1", "2", "3", "4"}) {
        fs::remove(File("log"));
        const ChildRun run = Start("eeprom-with-password", {std::string("TALLIDOR_USB_DEBUG=") + level,
                                                            "TALLIDOR_USB_DEBUG_FILE=" + File("log").string()});
        EXPECT_TRUE(Succeeded(run)) << level;
        const std::string log = ReadFile(File("log")) + run.standardError;
        EXPECT_EQ(log.find("Sesame"), std::string::npos) << level;
        EXPECT_EQ(log.find(passwordHex), std::string::npos) << level;
        EXPECT_NE(log.find("tdUSBDeleteEEPROM: device 0: TD_ERR_WRONG_PASSWORD (-8)"), std::string::npos) << level;
        if (std::strcmp(level, "4") == 0) {
            EXPECT_NE(log.find("(masked: it carries a password): 00 ** ** **"), std::string::npos);
            EXPECT_NE(log.find("out, 65 bytes: 00 01 03 64 65 6C"), std::string::npos) << "\"del\" is traced";
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--scenario") == 0) return RunScenario(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
