/*
 * Drives the tool with --json and checks what it prints in two ways. A table of command lines,
 * failing ones included, runs through one parameterised test that feeds each run's standard output
 * to a Python validator with the schema the row names. The separate tests after it pin down
 * values: strings kept as strings, the error object, the time offset. Runs go through Sim, so they
 * use simulated readers.
 */
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "tool_process.h"

namespace {

// Rows are filled in field order, so a new field belongs at the end with a default. A short row
// such as Key leaves out the last three: no input, exit status 0, a single document.
struct JsonCase {
    const char* name;
    const char* schema;             // docs/json/<schema>.schema.json
    std::vector<std::string> args;  // after --sim --json; "{file}" is a file of the test's folder
    std::string input = {};
    int exitStatus = 0;
    bool lines = false;  // one object per line
};

// GoogleTest finds this by argument lookup and prints the row's name in failure output instead of
// the raw bytes of the struct.
void PrintTo(const JsonCase& json, std::ostream* os) {
    *os << json.name;
}

// Intel HEX: a data record of 4 bytes at address 0x0010, then the end record. The checksum brings
// the record's sum to zero modulo 256: 04+00+10+00+41+42+43+44 is 0x11E, and 0x1E + 0xE2 is 0x100.
const std::string kHex = ":0400100041424344E2\n:00000001FF\n";

// Every command, with --json, as a script would run it.
const std::vector<JsonCase> kJsonCases = {
    {"List", "list", {"--sim-readers", "2", "list"}},
    {"ListBootloader", "list", {"--sim-bootloader", "list"}},
    {"Key", "key", {"key"}},
    {"NoKey", "key", {"--sim-key", "none", "key"}},
    {"ReadPages", "read", {"read", "--page", "2"}},
    {"ReadIntoFile", "read", {"read", "--all", "-o", "{key.bin}"}},
    {"Write", "write", {"write", "--format", "bin", "-"}, std::string(32, 'w')},
    {"Watch",
     "watch",
     {"--sim-readers", "2", "watch", "--sim-remove-after", "100ms", "--sim-unplug-after", "200ms"},
     "",
     0,
     true},
    {"Led", "led", {"led", "off"}},
    {"Config", "config", {"config", "on"}},
    {"Timeout", "timeout", {"timeout", "off"}},
    {"Version", "version", {"version"}},
    {"EepromRead", "eeprom-read", {"eeprom", "read"}},
    {"EepromReadIntoFile", "eeprom-read", {"eeprom", "read", "-o", "{e.bin}"}},
    {"EepromWrite", "eeprom-write", {"eeprom", "write", "--format", "bin", "-"}, std::string(64, 'e')},
    {"EepromErase", "eeprom-erase", {"eeprom", "erase", "--password-stdin"}, "tdsim-erase\n"},
    {"FirmwareVersion", "firmware-version", {"--sim-bootloader", "firmware", "version"}},
    {"FirmwareFlash", "firmware-flash", {"--sim-bootloader", "firmware", "flash", "-"}, kHex},
    {"FirmwareDump", "firmware-dump", {"--sim-bootloader", "firmware", "dump", "--length", "0x20"}},
    {"FirmwareDumpIntoFile", "firmware-dump", {"--sim-bootloader", "firmware", "dump", "-o", "{p.bin}"}},
    {"FirmwareReset", "firmware-reset", {"--sim-bootloader", "firmware", "reset"}},
    {"ToolVersion", "tool-version", {"--version"}},
    {"ReaderError", "error", {"--sim-fault", "ver=no-answer", "version"}, "", 1},
    {"UsageError", "error", {"read", "--bogus"}, "", 2},
    {"InputError", "error", {"write", "{missing.bin}"}, "", 2},
    {"BothOnStandardOutput", "error", {"read", "--all", "-o", "-"}, "", 2},
};

// WithParamInterface adds only the parameter. TestWithParam would bring in a second
// ::testing::Test base beside the one ToolTest already has.
class JsonOutputTest : public ToolTest, public ::testing::WithParamInterface<JsonCase> {};

// The exit status is asserted before the schema, so a run that ended in the wrong way is reported
// as such and not as a schema mismatch.
TEST_P(JsonOutputTest, MatchesItsSchema) {
    const JsonCase& json = GetParam();
    std::vector<std::string> args{"--json"};
    for (std::string arg : json.args) {
        // The folder exists only once SetUp has run, long after the table was built, so file names
        // are filled in here: "{key.bin}" has 9 characters, and substr(1, 7) leaves "key.bin" for
        // File.
        if (arg.size() > 2 && arg.front() == '{' && arg.back() == '}') arg = File(arg.substr(1, arg.size() - 2));
        args.push_back(arg);
    }
    const ToolRun run = Sim(args, json.input);
    ASSERT_EQ(run.exitStatus, json.exitStatus) << run;
    const std::string schema = std::string(TDUSB_SCHEMA_DIR) + "/" + json.schema + ".schema.json";
    std::vector<std::string> validate{TDUSB_VALIDATOR, schema};
    if (json.lines) validate.push_back("--lines");
    // The validator reads the tool's output from its standard input; its own exit status is the
    // verdict.
    const ToolRun check = RunProgram("/usr/bin/python3", validate, run.out);
    EXPECT_EQ(check.exitStatus, 0) << check << "\n--- tdusb\n" << run;
}

// The row's name becomes part of the test's name, so it must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(EveryCommand, JsonOutputTest, ::testing::ValuesIn(kJsonCases),
                         [](const auto& info) { return std::string(info.param.name); });

using JsonTest = ToolTest;

// One type for a field everywhere, texts as the text output shows them.
TEST_F(JsonTest, SerialNumbersAndVersionsAreTrimmedStrings) {
    ToolRun run = Sim({"--json", "list"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    // A JSON number 1001 would not compare equal to this string, so the check covers the type as
    // well as the digits.
    EXPECT_EQ(nlohmann::json::parse(run.out)["readers"][0]["serialNumber"], "1001");
    run = Sim({"--json", "eeprom", "read"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    EXPECT_EQ(nlohmann::json::parse(run.out)["serialNumber"], "1001");

    run = Sim({"--json", "version"});
    ASSERT_EQ(run.exitStatus, 0) << run;
    const std::string version = nlohmann::json::parse(run.out)["firmwareVersion"];
    run = Sim({"version"});
    EXPECT_EQ(run.out, "reader 0: firmware " + version + "\n");
    // Padding present in both outputs would pass the comparison above, so the last character is
    // checked by itself.
    EXPECT_NE(version.back(), ' ');
}

TEST_F(JsonTest, ErrorIsAnObjectOnStandardOutputWithTheExitStatusKept) {
    const ToolRun run = Sim({"--json", "--sim-fault", "ver=no-answer", "version"});
    EXPECT_EQ(run.exitStatus, 1) << run;
    const auto error = nlohmann::json::parse(run.out)["error"];
    EXPECT_EQ(error["code"], -16);
    EXPECT_EQ(error["doing"], "reading the firmware version of reader 0");
    EXPECT_EQ(error["message"], "reading the firmware version of reader 0: Operation timeout (-16)");
    EXPECT_NE(run.err.find("tdusb: reading the firmware version"), std::string::npos) << run;
}

// The offset is the local zone's: here a zone two hours east of UTC, as
// the TZ variable of the tool's environment sets it.
TEST_F(JsonTest, WatchTimesCarryTheirOffset) {
    // POSIX counts TZ offsets westwards, so "TDT-2" is two hours ahead of UTC and must print as
    // +02:00. The child inherits the variable, which RunProgram does not clear.
    ASSERT_EQ(setenv("TZ", "TDT-2", 1), 0);
    const ToolRun run = Sim({"--json", "watch", "--sim-remove-after", "100ms"});
    // Done before the first assertion on the run, which could leave the test early with the zone
    // still set.
    unsetenv("TZ");
    ASSERT_EQ(run.exitStatus, 0) << run;
    std::istringstream lines(run.out);
    const std::regex iso(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}\+02:00)");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        const std::string time = nlohmann::json::parse(line)["time"];
        EXPECT_TRUE(std::regex_match(time, iso)) << time;
    }
    // With no output the loop would check nothing and pass, so the number of lines is checked too.
    EXPECT_EQ(count, 2) << run;
}

}  // namespace
