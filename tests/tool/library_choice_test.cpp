// Which library file tdusb loads: --library, then TALLIDOR_USB_LIBRARY (its
// old name TALLIDORUSB_LIBRARY after it), then the file under its SONAME
// beside the tool, then the system's search; for the readers or, with
// --sim, for the simulator.
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace {

// The library files a case names, found in the build's folder or the test's.
enum class Library { None, ReaderLibrary, SimulatorLibrary, Missing, TooLong, ControlCharacters, Empty };

// One run of the tool: where it stands, what each of the three ways to name a library holds, and
// what must come of it. None in a source field leaves that source unset, while Empty sets the
// variable to an empty value. None in `loaded` means that no library is to be reported.
struct LibraryCase {
    const char* name;
    bool besideTheLibraries;  // the build's tdusb, or a copy of it alone in a folder
    Library variable;         // TALLIDOR_USB_LIBRARY
    Library oldVariable;      // TALLIDORUSB_LIBRARY
    Library option;           // --library
    bool sim;
    int exitStatus;
    Library loaded;       // the library the run reports, when it runs
    std::string message;  // on standard error; "{folder}" is the tool's folder, "{file}" the variable's value
};

// Gives failure output the row's name in place of the struct's bytes.
void PrintTo(const LibraryCase& libraryCase, std::ostream* os) {
    *os << libraryCase.name;
}

using enum Library;

// Precedence rows give the losing source a value that would show if it were used: Missing would
// fail the run, and the simulator library named without --sim differs from the reader library
// beside the tool. Exit status 1 stands for a library not found or not loaded, 2 for a library of
// the wrong kind under --sim. An ignored variable still lets the run succeed, so those rows expect
// both a message and a loaded library.
const std::vector<LibraryCase> kCases = {
    {"BesideTheTool", true, None, None, None, false, 0, ReaderLibrary, ""},
    {"SimulatorBesideTheTool", true, None, None, None, true, 0, SimulatorLibrary, ""},
    {"NoneBesideTheTool", false, None, None, None, false, 1, None,
     "cannot find the library libTallidorUSB.so.2: looked beside the tool ({folder}/libTallidorUSB.so.2: no such "
     "file) and on the system's library search path"},
    {"NoSimulatorBesideTheTool", false, None, None, None, true, 1, None,
     "cannot find the library libTallidorUSBSim.so.2: looked beside the tool ({folder}/libTallidorUSBSim.so.2: no "
     "such file)"},
    {"VariableWithoutLibrariesBeside", false, ReaderLibrary, None, None, false, 0, ReaderLibrary, ""},
    {"VariableForTheSimulatorWithoutLibrariesBeside", false, SimulatorLibrary, None, None, true, 0, SimulatorLibrary,
     ""},
    {"VariableBeforeTheLibraryBeside", true, SimulatorLibrary, None, None, false, 0, SimulatorLibrary, ""},
    {"VariableNamingTheReaderLibraryForTheSimulator", true, ReaderLibrary, None, None, true, 2, None,
     "--sim needs the simulator build of the library; {file} (given by TALLIDOR_USB_LIBRARY) is not one"},
    {"VariableNamingAMissingFile", true, Missing, None, None, false, 1, None,
     "cannot load the library {file} (given by TALLIDOR_USB_LIBRARY): "},
    {"VariableNamingAMissingFileForTheSimulator", true, Missing, None, None, true, 1, None,
     "cannot load the library {file} (given by TALLIDOR_USB_LIBRARY): "},
    {"OldVariable", false, None, SimulatorLibrary, None, true, 0, SimulatorLibrary, ""},
    {"VariableBeforeTheOldOne", false, SimulatorLibrary, Missing, None, true, 0, SimulatorLibrary, ""},
    {"OptionBeforeTheVariable", true, Missing, None, SimulatorLibrary, true, 0, SimulatorLibrary, ""},
    {"VariableTooLong", true, TooLong, None, None, true, 0, SimulatorLibrary,
     "TALLIDOR_USB_LIBRARY is ignored: it is longer than 4095 characters; the library is searched for as without it"},
    {"VariableWithControlCharacters", true, ControlCharacters, None, None, false, 0, ReaderLibrary,
     "TALLIDOR_USB_LIBRARY is ignored: it holds control characters"},
    {"EmptyVariable", true, Empty, None, None, true, 0, SimulatorLibrary, ""},
    {"BadVariableBeforeTheOldOne", false, ControlCharacters, SimulatorLibrary, None, true, 0, SimulatorLibrary,
     "TALLIDOR_USB_LIBRARY is ignored: it holds control characters"},
};

class LibraryChoiceTest : public ToolTest, public ::testing::WithParamInterface<LibraryCase> {
  protected:
    // The real libraries are looked up beside the built tool, even when the test runs a copy
    // elsewhere. None and Empty both give an empty string, so callers must test for None
    // themselves.
    std::string Resolve(Library library) const {
        const std::filesystem::path build = std::filesystem::path(TDUSB_PATH).parent_path();
        switch (library) {
            case ReaderLibrary:
                return (build / "libTallidorUSB.so.2").string();
            case SimulatorLibrary:
                return (build / "libTallidorUSBSim.so.2").string();
            case Missing:
                return File("missing/libTallidorUSB.so.2");
            case TooLong:
                // 5001 characters, past the 4095 that the expected message names.
                return "/" + std::string(5000, 'a');
            case ControlCharacters:
                // Terminal escape sequences: the first would set the window title, the second
                // clear the screen. The tool must report the variable without echoing them.
                return "/tmp/\x1b]0;owned\x07\x1b[2J.so";
            case None:
            case Empty:
                break;
        }
        return {};
    }
};

// Calls RunProgram directly because the tool's path, its environment and --sim vary by row, while
// Sim fixes all three.
TEST_P(LibraryChoiceTest, LoadsTheChosenOrTheSearchedLibrary) {
    const LibraryCase& choice = GetParam();
    std::string tool = TDUSB_PATH;
    if (!choice.besideTheLibraries) {
        tool = File("tdusb");
        // The test's folder is otherwise empty, so the copy finds no library beside itself.
        // copy_file carries the permission bits over, which keeps the copy executable.
        std::filesystem::copy_file(TDUSB_PATH, tool);
    }
    RunOptions options;
    for (const auto& [name, file] :
         {std::pair{"TALLIDOR_USB_LIBRARY", choice.variable}, std::pair{"TALLIDORUSB_LIBRARY", choice.oldVariable}}) {
        // RunProgram clears both variables in the child before setting these, so a skipped one is
        // really unset whatever the caller's environment holds.
        if (file != None) options.environment.emplace_back(name, Resolve(file));
    }
    std::vector<std::string> args{"--json"};
    if (choice.option != None) args.insert(args.end(), {"--library", Resolve(choice.option)});
    if (choice.sim) args.push_back("--sim");
    args.push_back("list");

    const ToolRun run = RunProgram(tool, args, options);
    EXPECT_EQ(run.exitStatus, choice.exitStatus) << run;
    std::string message = choice.message;
    // Fills in the paths known only at run time. Only the first occurrence of each mark is
    // replaced, so a message may use each one once.
    for (const auto& [mark, text] :
         {std::pair<std::string, std::string>{"{folder}", std::filesystem::path(File("tdusb")).parent_path()},
          std::pair<std::string, std::string>{"{file}", Resolve(choice.variable)}}) {
        if (const size_t at = message.find(mark); at != std::string::npos) message.replace(at, mark.size(), text);
    }
    // A row without a message demands silence: any warning on standard error fails it.
    if (message.empty()) {
        EXPECT_TRUE(run.err.empty()) << run;
    } else {
        // A search, not an equality, so a row can stop at "(given by TALLIDOR_USB_LIBRARY): " and
        // leave the reason after it open.
        EXPECT_NE(run.err.find("tdusb: " + message), std::string::npos) << run;
    }
    EXPECT_FALSE(HoldsControlCharacters(run.err)) << run;
    if (choice.loaded != None) {
        ASSERT_EQ(run.exitStatus, 0) << run;
        const auto path = nlohmann::json::parse(run.out)["library"]["path"].get<std::string>();
        // Compares the files themselves, not their spelling, so a path through a symbolic link
        // still matches.
        EXPECT_TRUE(std::filesystem::equivalent(path, Resolve(choice.loaded))) << run;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, LibraryChoiceTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
