// The block that every process loading the same DLL file shares: the attach
// counter and the texts the first process produced.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "dll_files.h"
#include "core/shared_state.h"
#include "second_process.h"
#include "platform/system/win32/win32_system.h"

namespace {

using TextFunction = int32_t(__stdcall*)(char*, int32_t);

// Converts from the ANSI code page, the one the A functions here take paths in. The length -1
// includes the terminator in the count, so "abc" returns 4 and is cut to 3; a failed call returns
// 0 and gives an empty string.
std::wstring Wide(const std::string& text) {
    std::wstring wide(text.size() + 1, L'\0');
    const int length = MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), int(wide.size()));
    wide.resize(length > 0 ? size_t(length - 1) : 0);
    return wide;
}

// This process's own view of the shared block of a DLL file; it keeps the
// block alive while it is open.
class SharedView {
  public:
    // Opens the block and never creates it, so the DLL must already be loaded from this path. An
    // empty name, a failed open or a failed mapping leaves state_ null; test the view as a bool
    // before using the arrow.
    explicit SharedView(const std::string& dllPath) {
        const std::string name = td::platform::SharedBlockName(Wide(dllPath));
        section_ = name.empty() ? nullptr : OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
        if (section_ != nullptr) {
            state_ = static_cast<td::SharedState*>(
                MapViewOfFile(section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(td::SharedState)));
        }
    }
    // The mapped view and the handle each keep the section alive, so both have to go before the
    // block can vanish.
    ~SharedView() {
        if (state_ != nullptr) UnmapViewOfFile(state_);
        if (section_ != nullptr) CloseHandle(section_);
    }
    // A copy would unmap the view and close the handle a second time.
    SharedView(const SharedView&) = delete;
    SharedView& operator=(const SharedView&) = delete;

    td::SharedState* operator->() const { return state_; }
    explicit operator bool() const { return state_ != nullptr; }

  private:
    HANDLE section_ = nullptr;
    td::SharedState* state_ = nullptr;
};

// The process ID keeps test programs running side by side apart: in process 42, "loaded" gives
// Local\tallidor-test-42-loaded. Two SecondProcess objects alive at once would share their events,
// so use one at a time.
std::string EventName(const char* what) {
    return "Local\\tallidor-test-" + std::to_string(GetCurrentProcessId()) + "-" + what;
}

// The second process, loading `dllPath`; ready once it has loaded the DLL.
class SecondProcess {
  public:
    // The events are created before the process, because the child only opens them by name and
    // returns 3 if one is missing. Both are manual-reset: once set they stay set, however often
    // they are waited on.
    explicit SecondProcess(const std::string& dllPath)
        : loaded_(CreateEventA(nullptr, TRUE, FALSE, EventName("loaded").c_str())),
          release_(CreateEventA(nullptr, TRUE, FALSE, EventName("release").c_str())) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write = nullptr;
        if (!CreatePipe(&output_, &write, &inherit, 0)) return;
        // CreateProcessA below passes on every inheritable handle; the child is to get the write
        // end only.
        SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
        char program[MAX_PATH];
        GetModuleFileNameA(nullptr, program, sizeof program);
        std::string command = std::string("\"") + program + "\" " + kSecondProcessSwitch + " \"" + dllPath + "\" " +
                              EventName("loaded") + " " + EventName("release");
        STARTUPINFOA startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        started_ = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process_) != FALSE;
        // The child holds its own write end now. With this one still open, ReadFile in Finish
        // would never see the end of the pipe and would block.
        CloseHandle(write);
        if (started_) {
            // Loaded, or gone without loading.
            const HANDLE either[2] = {loaded_, process_.hProcess};
            // Waiting for the event alone would hang if the child returned early, for example with
            // 4 when the DLL does not load. loaded() tells the two outcomes apart.
            WaitForMultipleObjects(2, either, FALSE, INFINITE);
        }
    }
    // Also ends the child when a failed assertion leaves the test before Finish. After Finish,
    // setting the event again changes nothing and the wait returns at once.
    ~SecondProcess() {
        if (started_) {
            SetEvent(release_);
            WaitForSingleObject(process_.hProcess, INFINITE);
            CloseHandle(process_.hProcess);
            CloseHandle(process_.hThread);
        }
        if (output_ != nullptr) CloseHandle(output_);
        CloseHandle(loaded_);
        CloseHandle(release_);
    }

    bool loaded() const { return started_ && WaitForSingleObject(loaded_, 0) == WAIT_OBJECT_0; }

    // Lets the process unload the DLL and end; its exit code and output.
    DWORD Finish(std::string& output) {
        // Call this only after loaded() was true. The pipe is read once the process has ended, so
        // the child's whole output must fit the pipe's buffer; it writes two lines. The text is
        // appended to what the caller's string already holds.
        SetEvent(release_);
        WaitForSingleObject(process_.hProcess, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_.hProcess, &code);
        char buffer[1024];
        DWORD got = 0;
        while (ReadFile(output_, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
        return code;
    }

  private:
    HANDLE loaded_;
    HANDLE release_;
    HANDLE output_ = nullptr;
    PROCESS_INFORMATION process_{};
    bool started_ = false;
};

// Asks the DLL for both texts, which it produces on their first use.
void UseTexts(const LoadedDll& dll) {
    // The copies are dropped: the calls are made for what they leave in the shared block.
    char text[260];
    dll.Get<TextFunction>("tdUSBGetLibraryVersion")(text, sizeof text);
    dll.Get<TextFunction>(kPathExport)(text, sizeof text);
}

// Follows the attach counter through 1, 2, 1 and 0 while this process and a second one load and
// unload the same file.
TEST(SharedBlock, SecondProcessCountsAndKeepsTheTextsTheFirstProduced) {
    PrivateCopy copy("TallidorUSB.dll");
    ASSERT_TRUE(copy.copied());
    LoadedDll dll(copy.path());
    ASSERT_NE(dll.module(), nullptr);
    // Opened after the load, since the block has to exist by then.
    SharedView shared(copy.path());
    ASSERT_TRUE(shared) << "no block under the name the DLL file gives";
    EXPECT_EQ(shared->attachCounter, 1);
    // The entry point, under the loader lock, produces nothing.
    EXPECT_STREQ(shared->versionText, "");
    EXPECT_STREQ(shared->modulePath, "");
    UseTexts(dll);
    EXPECT_STREQ(shared->versionText, "2.3.7");
    EXPECT_STREQ(shared->modulePath, ModuleFileName(dll.module()).c_str());

    // A later process takes the texts as it finds them.
    std::snprintf(shared->versionText, sizeof shared->versionText, "first-process-text");
    {
        // The version text in the block is now one that no DLL produces itself, so finding it in
        // the child's report proves that it came from the block.
        SecondProcess second(copy.path());
        ASSERT_TRUE(second.loaded());
        EXPECT_EQ(shared->attachCounter, 2);
        std::string output;
        EXPECT_EQ(second.Finish(output), 0u) << output;
        EXPECT_EQ(output, "version=first-process-text\npath=" + ModuleFileName(dll.module()) + "\n");
    }
    // Finish waited for the process to end, so its detach is already counted.
    EXPECT_EQ(shared->attachCounter, 1);
    char text[64] = {};
    // This process got the real version from UseTexts earlier; the changed text shows that it
    // reads the block again rather than a copy of its own.
    EXPECT_EQ(dll.Get<TextFunction>("tdUSBGetLibraryVersion")(text, sizeof text), 0);
    EXPECT_STREQ(text, "first-process-text");

    // The view still holds the block after the DLL has gone, which is why the last count can be
    // read.
    dll.Free();
    EXPECT_EQ(shared->attachCounter, 0);
}

TEST(SharedBlock, StartsAfreshOnceNoProcessHasTheFileLoaded) {
    PrivateCopy copy("TallidorUSB.dll");
    ASSERT_TRUE(copy.copied());
    {
        LoadedDll dll(copy.path());
        ASSERT_NE(dll.module(), nullptr);
        // Declared inside the scope so that it closes with the DLL at the brace. A view left open
        // would keep the section, and the text written below, alive for the second load.
        SharedView shared(copy.path());
        ASSERT_TRUE(shared);
        std::snprintf(shared->versionText, sizeof shared->versionText, "left-behind");
    }
    LoadedDll dll(copy.path());
    ASSERT_NE(dll.module(), nullptr);
    UseTexts(dll);
    SharedView shared(copy.path());
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->attachCounter, 1);
    // The DLL keeps a text that it finds, so the real version here means the block was new and
    // empty.
    EXPECT_STREQ(shared->versionText, "2.3.7");
}

TEST(SharedBlock, CopiesOfTheDllHaveBlocksOfTheirOwn) {
    PrivateCopy first("TallidorUSB.dll");
    PrivateCopy second("TallidorUSB.dll");
    ASSERT_TRUE(first.copied() && second.copied());
    EXPECT_NE(td::platform::SharedBlockName(Wide(first.path())), td::platform::SharedBlockName(Wide(second.path())));
    // The names would also differ if just one were empty, and SharedView takes an empty name as no
    // block; this rules that out for the first copy.
    EXPECT_NE(td::platform::SharedBlockName(Wide(first.path())), "");
}

// The user this process runs as.
std::vector<BYTE> CurrentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    // The call writes the structure and, behind it, the SID it points to; room for the largest SID
    // makes one call enough.
    std::vector<BYTE> info(sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE);
    DWORD length = 0;
    const BOOL known = GetTokenInformation(token, TokenUser, info.data(), DWORD(info.size()), &length);
    CloseHandle(token);
    if (!known) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
    const auto* bytes = static_cast<const BYTE*>(sid);
    // The SID lies inside info, which ends with this function, so its bytes are copied out.
    // Failures above return an empty vector.
    return std::vector<BYTE>(bytes, bytes + GetLengthSid(sid));
}

// The owner and access list of a kernel object.
struct ObjectSecurity {
    // ReadSecurity points owner and dacl into this buffer: they are valid only while it lives
    // unchanged, and a copy of the structure would still point into the original. A descriptor
    // above 1024 bytes makes the read fail.
    std::vector<BYTE> descriptor = std::vector<BYTE>(1024);
    PSID owner = nullptr;
    ACL* dacl = nullptr;
};

// The handle needs READ_CONTROL. The chain stops at the first failure, and an object without an
// access list counts as one. A list that is present but null returns true with dacl null, so
// callers must check the pointer.
bool ReadSecurity(HANDLE object, ObjectSecurity& security) {
    DWORD needed = 0;
    BOOL defaulted = FALSE, present = FALSE;
    return GetKernelObjectSecurity(object, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   security.descriptor.data(), DWORD(security.descriptor.size()), &needed) &&
           GetSecurityDescriptorOwner(security.descriptor.data(), &security.owner, &defaulted) &&
           GetSecurityDescriptorDacl(security.descriptor.data(), &present, &security.dacl, &defaulted) && present;
}

TEST(SharedBlock, AdmitsTheCurrentUserAlone) {
    PrivateCopy copy("TallidorUSB.dll");
    ASSERT_TRUE(copy.copied());
    LoadedDll dll(copy.path());
    ASSERT_NE(dll.module(), nullptr);
    const HANDLE section =
        OpenFileMappingA(READ_CONTROL, FALSE, td::platform::SharedBlockName(Wide(copy.path())).c_str());
    ASSERT_NE(section, nullptr);
    ObjectSecurity security;
    const bool read = ReadSecurity(section, security);
    // Closed before the assertions, since a failed one returns from the test at once. What was
    // read stays in security.
    CloseHandle(section);
    ASSERT_TRUE(read) << GetLastError();
    std::vector<BYTE> user = CurrentUserSid();
    ASSERT_FALSE(user.empty());
    ASSERT_NE(security.owner, nullptr);
    EXPECT_TRUE(EqualSid(security.owner, user.data())) << "owned by someone else";
    ASSERT_NE(security.dacl, nullptr) << "a null access list admits everybody";
    // Access that no entry grants is refused, so a single allowing entry for this user shuts out
    // everybody else.
    ASSERT_EQ(security.dacl->AceCount, 1);
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(security.dacl, 0, &ace));
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    // SidStart is the first part of the SID stored within the entry, so its address is the address
    // of the SID.
    EXPECT_TRUE(EqualSid(const_cast<DWORD*>(&allowed->SidStart), user.data()));
}

// Another owner's mapping under the block's name, open to everybody and
// filled with forged texts, as another user could plant it: the DLL works
// with a block of its own and leaves the planted one alone.
TEST(SharedBlock, AMappingOfAnotherOwnerIsNotUsed) {
    PrivateCopy copy("TallidorUSB.dll");
    ASSERT_TRUE(copy.copied());
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD sidSize = sizeof administrators;
    ASSERT_TRUE(CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &sidSize));
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    // Present but null: everybody gets full access, so access rights do not keep the DLL from
    // opening the planted mapping.
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE));
    ASSERT_TRUE(SetSecurityDescriptorOwner(&descriptor, administrators, FALSE));
    SECURITY_ATTRIBUTES attributes{sizeof attributes, &descriptor, FALSE};
    const HANDLE planted =
        CreateFileMappingA(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, sizeof(td::SharedState),
                           td::platform::SharedBlockName(Wide(copy.path())).c_str());
    // Windows accepts another owner only from a token that may assign it, so an ordinary account
    // can fail here and the test is skipped.
    if (planted == nullptr) GTEST_SKIP() << "no mapping of another owner can be made here: " << GetLastError();
    ObjectSecurity security;
    std::vector<BYTE> user = CurrentUserSid();
    // If the mapping ended up owned by this user, it would not stand for another owner's and the
    // checks below would prove nothing.
    if (!ReadSecurity(planted, security) || security.owner == nullptr || EqualSid(security.owner, user.data())) {
        CloseHandle(planted);
        GTEST_SKIP() << "the system made the planted mapping this user's own";
    }
    auto* forged = static_cast<td::SharedState*>(
        MapViewOfFile(planted, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(td::SharedState)));
    ASSERT_NE(forged, nullptr);
    forged->attachCounter = 1;
    // One byte is left out: a new mapping starts zeroed, so the last byte still ends the text.
    std::memset(forged->versionText, 'A', sizeof forged->versionText - 1);
    std::snprintf(forged->modulePath, sizeof forged->modulePath, "C:\\forged\\TallidorUSB.dll");

    {
        LoadedDll dll(copy.path());
        ASSERT_NE(dll.module(), nullptr);
        char text[260] = {};
        EXPECT_EQ(dll.Get<TextFunction>("tdUSBGetLibraryVersion")(text, sizeof text), 0);
        EXPECT_STREQ(text, "2.3.7");
        EXPECT_EQ(dll.Get<TextFunction>(kPathExport)(text, sizeof text), 0);
        EXPECT_EQ(text, ModuleFileName(dll.module()));
        EXPECT_EQ(forged->attachCounter, 1) << "the DLL counted itself in the planted block";
    }
    // Checked again after the unload, because a detach counted in the planted block would have
    // turned 1 into 0.
    EXPECT_EQ(forged->attachCounter, 1);
    EXPECT_EQ(forged->versionText[0], 'A');
    UnmapViewOfFile(forged);
    CloseHandle(planted);
}

}  // namespace

// Expects the switch, the DLL's path and the names of the two events in argv[1] to argv[4]. Each
// failure has its own exit code: 2 for missing arguments, 3 for the events, 4 for the DLL, 5 for
// its functions.
int RunSecondProcess(int argc, char** argv) {
    if (argc < 5) return 2;
    const HANDLE loaded = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[3]);
    const HANDLE release = OpenEventA(SYNCHRONIZE, FALSE, argv[4]);
    if (loaded == nullptr || release == nullptr) return 3;
    LoadedDll dll(argv[2]);
    if (dll.module() == nullptr) return 4;
    const auto version = dll.Get<TextFunction>("tdUSBGetLibraryVersion");
    const auto path = dll.Get<TextFunction>(kPathExport);
    if (version == nullptr || path == nullptr) return 5;
    char text[260] = {};
    version(text, sizeof text);
    std::string report = std::string("version=") + text + "\n";
    path(text, sizeof text);
    report += std::string("path=") + text + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), report.data(), DWORD(report.size()), &written, nullptr);
    // Set after the report is written, so the output is already in the pipe when the parent goes
    // on.
    SetEvent(loaded);
    // Keeps the DLL loaded meanwhile, so that the parent can see this process in the attach
    // counter.
    WaitForSingleObject(release, INFINITE);
    dll.Free();
    return 0;
}
