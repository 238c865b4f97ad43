/*
 * Runs the command-line tool on a table of bad inputs and checks how it refuses them. Each row
 * gives arguments and files; the parameterised test writes the files, puts their paths into the
 * arguments, runs the tool with tracing on, and then reads exit status, output and trace. The
 * trace on the error stream is what shows whether a command went to the reader. Two separate tests
 * cover a fault set on every command and a tool that cannot find its library.
 */
#include <filesystem>

#include "tool_process.h"

namespace {

// One row of the table. The fields are filled by position, so a new field in the middle would
// shift the values of every row.
struct BadInput {
    const char* name;
    // Only an argument that is a placeholder as a whole is replaced; a name in braces inside a
    // longer argument is passed on as it stands.
    std::vector<std::string> args;  // "{file}" stands for the test's file of that name
    // Name and content of each file to write before the run. Contents are often wrong in just one
    // respect, so that the intended check is the one that fails. In the record :0100000041BF the
    // bytes 01, 00, 00, 00 and 41 add up to 42 hexadecimal, so the checksum has to be 100 - 42 =
    // BE, and BF is refused.
    std::vector<std::pair<std::string, std::string>> files;
    // In this table 2 goes with input the tool refuses, and 1 with a run that fails on the key,
    // the reader, the library or the output, as in NoKey or ReaderSilent.
    int exitStatus;
    // A part of the error line, found by plain search. It has to be specific enough that its first
    // occurrence in the error stream, trace included, lies in the message itself.
    std::string message;
    // Rows that name one command compare the input with the key on the reader, so some traffic is
    // legitimate there: NotWholePages allows it but forbids "sbs". ReaderSilent uses "" because
    // its fault is in the reply to a command that has to be sent.
    std::string neverSent;  // a command the reader must not receive: kAnything, one command, or "" (no check)
};

// Nothing at all may be sent to the reader.
const std::string kAnything = "*";

// GoogleTest finds this overload through the argument's namespace and uses it to print the
// parameter, so it must stay in the same namespace as `BadInput`.
void PrintTo(const BadInput& bad, std::ostream* os) {
    *os << bad.name;
}

// The parentheses select the constructor that takes a count and a character; with braces, `count`
// would be taken as a character. `Repeat('\x01', 17 * 32)` gives 544 bytes, one page of 32 more
// than the 16 pages of the key.
std::string Repeat(char c, size_t count) {
    return std::string(count, c);
}

// Must stay below `kAnything`, which is copied into the rows while the table is initialised.
// Several rows sit right at a limit. The record at 7FFE with four bytes reaches 0x8000 with its
// third byte, the first address past 0x007fff. A dump of 0x101 bytes from 0x7F00 ends one byte too
// far, where 0x100 would fit. In IntelHexOverlap the first record fills 0x10 to 0x13, so the
// second collides at 0x12. The extended address 0100 stands for the upper 16 bits, which makes
// 0x1000000, just beyond 24 bits.
const std::vector<BadInput> kBadInputs = {
    {"UnknownCommand", {"frobnicate"}, {}, 2, "unknown command 'frobnicate'", kAnything},
    {"UnknownOption", {"list", "--frob"}, {}, 2, "unknown option '--frob' for 'list'", kAnything},
    {"UnknownToolOption", {"--bogus"}, {}, 2, "unknown option '--bogus'", kAnything},
    {"UnknownOptionBeforeTheCommand",
     {"--bogus", "list"},
     {},
     2,
     "unknown option '--bogus' (see tdusb --help)",
     kAnything},
    {"UnknownOptionBetweenCommands",
     {"eeprom", "--bogus=1", "read"},
     {},
     2,
     "unknown option '--bogus=1' for 'eeprom' (see tdusb --help)",
     kAnything},
    {"UnknownOptionBeforeMissingCommand",
     {"eeprom", "--bogus"},
     {},
     2,
     "unknown option '--bogus' for 'eeprom'",
     kAnything},
    {"NoCommand", {}, {}, 2, "a command is needed: list, key, read", kAnything},
    {"UnexpectedArgument", {"led", "green", "extra"}, {}, 2, "unexpected argument 'extra' for 'led'", kAnything},
    {"NegativePage", {"read", "-p", "-1"}, {}, 2, "--page: Value -1 not in range 0 to 2147483647", kAnything},
    {"GarbageFaultOnPlainText",
     {"--sim-fault", "key=garbage", "key"},
     {},
     2,
     "a garbage fault does not change the replies to 'key'",
     kAnything},
    {"FaultOnUnknownCommand",
     {"--sim-fault", "xyz=nok", "key"},
     {},
     2,
     "the virtual reader has no command 'xyz'",
     kAnything},
    {"EscapeSequencesInAHexDump",
     {"write", "--format", "hex", "{esc.txt}"},
     {{"esc.txt", "00000000:  41 \x1b]0;owned\x07\x1b[2J\x1b[H\n"}},
     2,
     "esc.txt:1: '\\x1B]0;owned\\x07\\x1B[2J\\x1B[H' is not a run of hexadecimal byte pairs",
     kAnything},
    {"EscapeSequenceInAHexRecord",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":01000000\x1b[2J41BE\n:00000001FF\n"}},
     2,
     "f.hex:1: '\\x1B' is not a hexadecimal digit",
     kAnything},
    {"UnknownSubcommand", {"eeprom", "wipe"}, {}, 2, "unknown command 'wipe' for 'eeprom'", kAnything},
    {"ReadWithoutPages", {"read"}, {}, 2, "read needs --page N or --all", kAnything},
    {"LedColour", {"led", "purple"}, {}, 2, "purple not in", kAnything},
    {"MissingFile", {"write", "{missing.bin}"}, {}, 2, "cannot read", kAnything},
    {"FolderForFile", {"write", "{folder}"}, {{"folder/x", ""}}, 2, "Is a directory", kAnything},
    {"FolderForIntelHex",
     {"--sim-bootloader", "firmware", "flash", "{folder}"},
     {{"folder/x", ""}},
     2,
     "folder: it is a folder",
     kAnything},
    {"EmptyFile", {"write", "{empty.bin}"}, {{"empty.bin", ""}}, 2, "holds no data", kAnything},
    {"NotWholePages",
     {"write", "{odd.bin}"},
     {{"odd.bin", Repeat('\x01', 33)}},
     2,
     "holds 33 bytes, not whole pages of 32 bytes as the key on reader 0 has",
     "sbs"},
    {"MorePagesThanTheKey",
     {"write", "{big.bin}"},
     {{"big.bin", Repeat('\x01', 17 * 32)}},
     2,
     "holds 17 pages, but the key on reader 0 has 16",
     "sbs"},
    {"HexDumpBadByte",
     {"write", "{bad.txt}"},
     {{"bad.txt", "00000000:  41 4G\n"}},
     2,
     "bad.txt:1: '4G' is not a run of hexadecimal byte pairs",
     kAnything},
    {"HexDumpOffsetGap",
     {"write", "{gap.txt}"},
     {{"gap.txt", "00000000:  00 01\n00000010:  02 03\n"}},
     2,
     "gap.txt:2: offset 00000010 does not follow the bytes before it (expected 00000002)",
     kAnything},
    {"HexDumpNotFromTheStart",
     {"write", "--format", "hex", "{late.txt}"},
     {{"late.txt", "00000020:  00 01\n"}},
     2,
     "starts at offset 00000020",
     kAnything},
    {"EepromSize",
     {"eeprom", "write", "{e.bin}"},
     {{"e.bin", Repeat('\x02', 63)}},
     2,
     "holds 63 bytes; the EEPROM takes exactly 64",
     kAnything},
    {"IntelHexChecksum",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0100000041BF\n:00000001FF\n"}},
     2,
     "f.hex:1: checksum BF is wrong, the record's bytes need BE",
     kAnything},
    {"IntelHexNoColon",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0100000041BE\n0100000041BE\n:00000001FF\n"}},
     2,
     "f.hex:2: a record must start with ':'",
     kAnything},
    {"IntelHexShortRecord",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0200000041BD\n:00000001FF\n"}},
     2,
     "f.hex:1: the record gives 2 data bytes but holds 1",
     kAnything},
    {"IntelHexUnknownType",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0100000041BE\n:00000006FA\n"}},
     2,
     "f.hex:2: record type 06 is not one of",
     kAnything},
    {"IntelHexNoEnd",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0100000041BE\n"}},
     2,
     "f.hex: the end-of-file record (:00000001FF) is missing",
     kAnything},
    {"IntelHexAfterEnd",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0100000041BE\n:00000001FF\n:0100010042BC\n"}},
     2,
     "f.hex:3: a record after the end-of-file record",
     kAnything},
    {"IntelHexTwice",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0100000041BE\n:0100000042BD\n:00000001FF\n"}},
     2,
     "f.hex:2: address 0x000000 is given again (first on line 1)",
     kAnything},
    {"IntelHexBeyond24Bits",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":020000040100F9\n:0100000041BE\n:00000001FF\n"}},
     2,
     "f.hex:2: address 0x1000000 lies outside the program memory 0x000000-0x007fff (--memory-range)",
     kAnything},
    {"IntelHexOutsideProgramMemory",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0100000041BE\n:047FFE00DEADBEEF47\n:00000001FF\n"}},
     2,
     "f.hex:2: address 0x008000 lies outside the program memory 0x000000-0x007fff (--memory-range)",
     kAnything},
    {"IntelHexOverlap",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":0400100041424344E2\n:02001200454661\n:00000001FF\n"}},
     2,
     "f.hex:2: address 0x000012 is given again (first on line 1)",
     kAnything},
    {"IntelHexLongLine",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":" + Repeat('0', 5000) + "\n:00000001FF\n"}},
     2,
     "f.hex:1: the line is longer than any record",
     kAnything},
    {"BadMemoryRange",
     {"--sim-bootloader", "firmware", "flash", "--memory-range", "0x10-0x5", "{f.hex}"},
     {{"f.hex", ":00000001FF\n"}},
     2,
     "a memory range is FIRST-LAST",
     kAnything},
    {"WaitForOneReader",
     {"watch", "--wait", "-d", "0"},
     {},
     2,
     "--wait watches every reader, and those that arrive; it does not go with -d",
     kAnything},
    {"PlugWithoutWait",
     {"watch", "--sim-plug-after", "1s"},
     {},
     2,
     "--sim-plug-after needs --wait: without it watch takes on no reader that arrives",
     kAnything},
    {"RemovingAKeyThatIsNotThere",
     {"--sim-key", "none", "watch", "--sim-remove-after", "100ms"},
     {},
     2,
     "--sim-remove-after: there is no key on the virtual reader to take off",
     kAnything},
    {"FailedSaveOfTheKey", {"--sim-save-key", "/dev/full", "led", "green"}, {}, 1, "cannot write /dev/full", ""},
    {"FailedWriteOfTheData", {"read", "--all", "-o", "/dev/full"}, {}, 1, "cannot write /dev/full", ""},
    {"IntelHexNoData",
     {"--sim-bootloader", "firmware", "flash", "{f.hex}"},
     {{"f.hex", ":00000001FF\n"}},
     2,
     "f.hex: the file holds no data",
     kAnything},
    {"DumpOutsideProgramMemory",
     {"--sim-bootloader", "firmware", "dump", "--start", "0x9000"},
     {},
     2,
     "--start 0x009000 lies outside the program memory 0x000000-0x007fff (--memory-range)",
     kAnything},
    {"DumpBeyondProgramMemory",
     {"--sim-bootloader", "firmware", "dump", "--start", "0x7F00", "--length", "0x101"},
     {},
     2,
     "--start 0x007f00 --length 0x101 goes beyond the program memory 0x000000-0x007fff (--memory-range)",
     kAnything},
    {"DumpBeyond24Bits",
     {"--sim-bootloader", "firmware", "dump", "--memory-range", "0-0xFFFFFF", "--start", "0xFFFFF0", "--length",
      "0x20"},
     {},
     2,
     "--start 0xfffff0 --length 0x20 goes beyond the program memory 0x000000-0xffffff",
     kAnything},
    {"PageNotANumber", {"read", "--page", "abc"}, {}, 2, "--page: 'abc' is not a number", kAnything},
    {"DeviceNotANumber", {"-d", "zero", "key"}, {}, 2, "--device: 'zero' is not a number", kAnything},
    {"CountNotAWholeNumber", {"watch", "-n", "1.5"}, {}, 2, "--count: '1.5' is not a whole number", kAnything},
    {"StartNotANumber",
     {"--sim-bootloader", "firmware", "dump", "--start", "top"},
     {},
     2,
     "--start: 'top' is not a number",
     kAnything},
    {"NoSuchDevice",
     {"-d", "7", "key"},
     {},
     2,
     "there is no reader with device ID 7; readers: 0 (serial 1001)",
     kAnything},
    {"SeveralReadersNoneChosen",
     {"--sim-readers", "2", "key"},
     {},
     2,
     "2 readers are attached; choose one with -d ID: 1 (serial 1002), 0 (serial 1001)",
     kAnything},
    {"PageOutOfRange",
     {"read", "--page", "16"},
     {},
     2,
     "the key on reader 0 has pages 0 to 15; there is no page 16",
     "lbs"},
    {"NoKey", {"--sim-key", "none", "read", "--all"}, {}, 1, "there is no key on reader 0", "lbs"},
    {"KeyWithoutKnownMemory",
     {"--sim-key", "01", "write", "{one.bin}"},
     {{"one.bin", Repeat('\x01', 32)}},
     1,
     "the key on reader 0 (family 01) has no memory that the library knows",
     "sbs"},
    {"ReaderSilent",
     {"--sim-fault", "ver=no-answer", "version"},
     {},
     1,
     "reading the firmware version of reader 0: Operation timeout (-16)",
     ""},
    {"MissingLibrary", {"--library", "{missing.so}", "list"}, {}, 1, "cannot load the library", kAnything},
};

// Adds the parameter to the fixture the plain tests use, so `ToolTest` itself stays usable with
// `TEST_F` below.
class BadInputTest : public ToolTest, public ::testing::WithParamInterface<BadInput> {};

// Every bad input gives one line that says what is wrong, its exit status,
// and nothing goes to the reader that the input should not have caused.
TEST_P(BadInputTest, OneLineMessageAndExitStatus) {
    const BadInput& bad = GetParam();
    for (const auto& [name, content] : bad.files) {
        // Needed for names with a folder in them: "folder/x" creates the folder that the argument
        // "{folder}" then points to. For a plain name the parent is the test's own folder.
        std::filesystem::create_directories(std::filesystem::path(File(name)).parent_path());
        WriteFile(name, content);
    }
    // Without the trace, the checks for sent commands at the end would find nothing and pass
    // whatever the tool did.
    std::vector<std::string> args{"--trace"};
    // Taken by value, since a placeholder is overwritten with its path while the table stays
    // constant.
    for (std::string arg : bad.args) {
        // The size check leaves a bare "{}" alone, as it names no file. "{f.hex}" has 7
        // characters, so 5 are taken from position 1, giving "f.hex".
        if (arg.size() > 2 && arg.front() == '{' && arg.back() == '}') arg = File(arg.substr(1, arg.size() - 2));
        args.push_back(arg);
    }
    const ToolRun run = Sim(args);
    EXPECT_EQ(run.exitStatus, bad.exitStatus) << run;
    // Holds for failures during a run as well: standard output stays empty, and the message goes
    // to the error stream alone.
    EXPECT_TRUE(run.out.empty()) << run;
    const size_t at = run.err.find(bad.message);
    // An assertion that ends the test, because the position is used below to cut out the line.
    ASSERT_NE(at, std::string::npos) << run;
    // Searches backwards from the message for the end of the line before it, usually a trace line.
    // When the message is on the first line there is none, and the cut starts at 0.
    const size_t lineStart = run.err.rfind('\n', at);
    // Runs to the end of the error stream, not just to the end of the line; the newline check
    // below relies on that.
    const std::string line = run.err.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    // A search backwards from position 0 can match only at the very start, which makes this a test
    // for the prefix.
    EXPECT_EQ(line.rfind("tdusb: ", 0), 0u) << run;
    // The first newline must also be the last character, so the message is one line, is
    // terminated, and has nothing after it. For "tdusb: x\n", 9 characters long, the newline has
    // to be at 8. A missing newline fails too.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line\n" << run;
    // Covers the whole error stream. The rows with escape sequences put raw 1B and 07 bytes into a
    // file, and the message has to show them as visible text such as \x1B, so that they cannot act
    // on a terminal.
    EXPECT_FALSE(HoldsControlCharacters(run.err)) << run;
    if (bad.neverSent == kAnything) {
        // Looks for the marker of a sent command in the trace, whatever the command is.
        EXPECT_EQ(run.err.find("] sent "), std::string::npos) << run;
    } else if (!bad.neverSent.empty()) {
        // A search within the sent text, so the command counts wherever it occurs in it. A row
        // with an empty `neverSent` reaches neither check.
        EXPECT_EQ(TracedText(run.err, "sent").find(bad.neverSent), std::string::npos) << run;
    }
}

// The row's name becomes the end of the test name, as in
// Table/BadInputTest.OneLineMessageAndExitStatus/NoKey. GoogleTest therefore needs it to be unique
// in the table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// A fault on every command is taken, and the commands whose replies its kind
// cannot change are named, as a single trigger is refused with its reason.
TEST_F(ToolTest, FaultOnEveryCommandNamesTheCommandsItLeavesAlone) {
    // Each pair is a kind of fault and text its note must contain. The garbage text begins with
    // the tool's prefix and ends with the newline, while the wrong-echo text starts part way
    // through the note. An empty text means that no note is expected.
    for (const auto& [kind, note] : std::vector<std::pair<std::string, std::string>>{
             {"garbage",
              "tdusb: a garbage fault on '*' does not change the replies to every command: key, evs, evl, sbs, ses, "
              "ems, eml, sto, ver, wee, del: its reply is plain text (no-answer, nok, cut-short and late apply); lbs, "
              "les: the page itself is the reply to its number (NNN, e.g. 003)\n"},
             {"wrong-echo",
              "lbs, les: the page itself is the reply to its number (NNN, e.g. 003); NNN, ree: its reply "
              "is hexadecimal text (no-answer, nok, cut-short, late and garbage apply)\n"},
             {"no-answer", ""},
         }) {
        // The exit status is not checked, since the fault hits the `version` command too and can
        // make it fail.
        const ToolRun run = Sim({"--sim-fault", "*=" + kind, "--sim-bootloader", "firmware", "version"});
        // An empty text is found in any string, so for no-answer this passes by itself and the
        // next check does the work.
        EXPECT_NE(run.err.find(note), std::string::npos) << run;
        // Both sides must agree: a note appears exactly when one is expected. For no-answer the
        // phrase must be absent, for the other two kinds it must be present.
        EXPECT_EQ(run.err.find("does not change") == std::string::npos, note.empty()) << run;
    }
}

TEST_F(ToolTest, MissingLibrarySaysWhereItLooked) {
    // Lies in the test's own folder, where no library has been put. The copy has to be the program
    // that runs, because the expected message names the library path beside it.
    const std::filesystem::path lonely = File("tdusb");
    std::filesystem::copy_file(TDUSB_PATH, lonely);
    // A copy of the tool in a folder without the library.
    const ToolRun run = RunProgram(lonely.string(), {"list"});
    EXPECT_EQ(run.exitStatus, 1) << run;
    // Joined as a path, so the separator is right whether or not the folder's name ends in one.
    EXPECT_NE(run.err.find((std::filesystem::path(File("")) / "libTallidorUSB.so").string()), std::string::npos) << run;
    // The message must also name the second place searched and, below, the option that gives the
    // library's path directly, so a user can tell how to go on.
    EXPECT_NE(run.err.find("system's library search path"), std::string::npos) << run;
    EXPECT_NE(run.err.find("--library PATH"), std::string::npos) << run;
}

}  // namespace
