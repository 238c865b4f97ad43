// The export tables of the built DLLs, read from the loaded images: names,
// ordinals, shared slots and, on 32-bit Windows, the __stdcall argument
// counts.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dll_files.h"

namespace {

struct Export {
    WORD ordinal;
    const char* name;
    uint32_t arguments;  // 32-bit values
};

// The binary interface of TallidorUSB.dll.
const Export kExports[] = {
    {1, "DllMain", 3},
    {2, "tdUSBDLLMain", 3},
    {3, "tdUSBGetLibraryVersion", 2},
    {4, "tdUSBSetDebugMode", 2},
    {5, kPathExport, 2},
    {8, "tdUSBGetLastError", 0},
    {9, "tdUSBGetErrorString", 3},
    {10, "tdUSBGetNumberOfDevices", 0},
    {11, "tdUSBScanDevices", 0},
    {12, "tdUSBGetDeviceList", 2},
    {13, "tdUSBDoesDeviceExist", 1},
    {14, "tdUSBGetDeviceListIndex", 2},
    {15, "tdUSBGetFirmwareVersion", 3},
    {16, "tdUSBReadBootLoaderVersion", 3},
    {20, "tdUSBConnectToDevice", 1},
    {21, "tdUSBDisconnectFromDevice", 1},
    {30, "tdUSBGetDevice", 2},
    {31, "tdUSBGetKeyID", 2},
    {32, "tdUSBReadPageFromKey", 4},
    {33, "tdUSBGetKeyPageSize", 1},
    {34, "tdUSBGetNrOfPages", 1},
    {35, "tdUSBGetSerialNumber", 3},
    {36, "tdUSBGetFreeDeviceID", 0},
    {40, "tdUSBSetEventmode", 5},
    {41, "tdUSBSetLED", 2},
    {42, "tdUSBDeactivateTimeout", 1},
    {43, "tdUSBWritePagesToKey", 4},
    {44, "tdUSBSetSettingmode", 2},
    {45, "tdUSBSetSoftwareUpdateFlag", 1},
    {50, "tdUSBResetTallidor", 1},
    {60, "tdUSBReadDataFromEEPROM", 3},
    {61, "tdUSBDeleteEEPROM", 2},
    {62, "tdUSBWriteDataToEEPROM", 3},
    {70, "tdUSBDeleteProgramMemory", 2},
    {71, "tdUSBWriteDataToProgramMemory", 4},
    {72, "tdUSBReadDataFromProgramMemory", 4},
    {80, "tdUSBSetSerialisation", 1},
    {81, "tdUSBResetSerialisation", 1},
    {90, "tdUSBEnableMonitoring", 2},
    {91, "tdUSBDisableMonitoring", 1},
    {100, "tdUSBWriteRawData", 3},
};

// The export directory of a loaded image.
struct ExportTable {
    DWORD base = 0;
    std::vector<DWORD> slots;           // function address (RVA) per ordinal from `base`; 0: empty
    std::map<std::string, WORD> names;  // name -> ordinal
};

ExportTable ReadExportTable(HMODULE module) {
    const auto* image = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto* directory = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(image + entry.VirtualAddress);
    const auto* functions = reinterpret_cast<const DWORD*>(image + directory->AddressOfFunctions);
    const auto* names = reinterpret_cast<const DWORD*>(image + directory->AddressOfNames);
    const auto* nameSlots = reinterpret_cast<const WORD*>(image + directory->AddressOfNameOrdinals);

    ExportTable table;
    table.base = directory->Base;
    table.slots.assign(functions, functions + directory->NumberOfFunctions);
    for (DWORD i = 0; i < directory->NumberOfNames; ++i) {
        table.names[reinterpret_cast<const char*>(image + names[i])] = WORD(directory->Base + nameSlots[i]);
    }
    return table;
}

DWORD SlotAddress(const ExportTable& table, WORD ordinal) {
    return table.slots.at(ordinal - table.base);
}

#if !defined(_WIN64)
// Calls `function` with the given 32-bit arguments and returns how many bytes
// of them it took off the stack: four per argument for __stdcall, none for
// __cdecl.
uint32_t ArgumentBytesRemoved(FARPROC function, const std::vector<uint32_t>& arguments) {
    uint32_t removed;
    uint32_t count = uint32_t(arguments.size());
    const uint32_t* values = arguments.data();
    __asm__ volatile(
        "movl %%esp, %%esi\n\t"  // the stack as it was
        "1:\n\t"
        "testl %%ecx, %%ecx\n\t"
        "jz 2f\n\t"
        "pushl -4(%%edx,%%ecx,4)\n\t"  // the last argument first
        "decl %%ecx\n\t"
        "jmp 1b\n\t"
        "2:\n\t"
        "movl %%esp, %%edi\n\t"  // the stack with the arguments on it
        "call *%%ebx\n\t"
        "movl %%esp, %%eax\n\t"
        "subl %%edi, %%eax\n\t"
        "movl %%esi, %%esp\n\t"
        : "=a"(removed), "+c"(count), "+d"(values)
        : "b"(function)
        : "esi", "edi", "memory", "cc");
    return removed;
}

// Arguments that every function refuses before it touches anything: device
// ID 0 of an empty registry, null pointers, sizes 0. The entry point gets a
// thread notification, which changes nothing.
std::vector<uint32_t> HarmlessArguments(const Export& function) {
    std::vector<uint32_t> arguments(function.arguments, 0);
    if (function.ordinal <= 2) arguments[1] = DLL_THREAD_ATTACH;
    return arguments;
}
#endif

class ExportTables : public ::testing::TestWithParam<const char*> {};

TEST_P(ExportTables, HoldTheNamesAtTheirOrdinalsAndNothingElseUpTo100) {
    LoadedDll dll(BuiltDll(GetParam()));
    ASSERT_NE(dll.module(), nullptr) << GetParam() << ": " << GetLastError();
    const ExportTable table = ReadExportTable(dll.module());
    ASSERT_EQ(table.base, 1u);
    ASSERT_GE(table.slots.size(), 100u);

    std::map<WORD, const Export*> expected;
    for (const Export& function : kExports) expected[function.ordinal] = &function;
    for (WORD ordinal = 1; ordinal <= 100; ++ordinal) {
        const auto found = expected.find(ordinal);
        if (found == expected.end()) {
            EXPECT_EQ(SlotAddress(table, ordinal), 0u) << "ordinal " << ordinal << " must be empty";
            continue;
        }
        EXPECT_NE(SlotAddress(table, ordinal), 0u) << "ordinal " << ordinal;
        const auto named = table.names.find(found->second->name);
        ASSERT_NE(named, table.names.end()) << found->second->name << " is not exported";
        EXPECT_EQ(named->second, ordinal) << found->second->name;
    }
    // Names at ordinals 1 to 100: exactly the table's, so no undecorated twin
    // of the path function and no decorated name beside it.
    size_t namedUpTo100 = 0;
    for (const auto& [name, ordinal] : table.names) {
        if (ordinal > 100) continue;
        ++namedUpTo100;
        EXPECT_TRUE(expected.count(ordinal) && name == expected[ordinal]->name) << "unexpected export " << name;
    }
    EXPECT_EQ(namedUpTo100, std::size(kExports));
#if !defined(_WIN64)
    EXPECT_EQ(table.names.count("tdUSBGetLibraryPath"), 0u);
#endif

    // One function behind two ordinals.
    EXPECT_EQ(SlotAddress(table, 1), SlotAddress(table, 2));
    EXPECT_EQ(SlotAddress(table, 80), SlotAddress(table, 81));
}

TEST_P(ExportTables, EveryFunctionIsTheSameByNameAndByOrdinal) {
    LoadedDll dll(BuiltDll(GetParam()));
    ASSERT_NE(dll.module(), nullptr);
    for (const Export& function : kExports) {
        const FARPROC byName = GetProcAddress(dll.module(), function.name);
        ASSERT_NE(byName, nullptr) << function.name;
        EXPECT_EQ(byName, GetProcAddress(dll.module(), MAKEINTRESOURCEA(function.ordinal))) << function.name;
    }
}

#if !defined(_WIN64)
TEST_P(ExportTables, EveryFunctionIsStdcallWithItsArgumentCount) {
    LoadedDll dll(BuiltDll(GetParam()));
    ASSERT_NE(dll.module(), nullptr);
    for (const Export& function : kExports) {
        const FARPROC byName = GetProcAddress(dll.module(), function.name);
        ASSERT_NE(byName, nullptr) << function.name;
        EXPECT_EQ(ArgumentBytesRemoved(byName, HarmlessArguments(function)), 4 * function.arguments) << function.name;
    }
}
#endif

INSTANTIATE_TEST_SUITE_P(Dlls, ExportTables, ::testing::Values("TallidorUSB.dll", "TallidorUSBSim.dll"),
                         [](const auto& info) {
                             return std::string(info.param).substr(0, std::string(info.param).find('.'));
                         });

// The DLLs that a loaded image imports, by the names in its import table
// (upper case), and whether it has delayed imports.
struct ImportTable {
    std::set<std::string> dlls;
    bool delayed = false;
};

ImportTable ReadImportTable(HMODULE module) {
    const auto* image = reinterpret_cast<const BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& entry = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ImportTable table;
    table.delayed = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT].Size != 0;
    if (entry.Size == 0) return table;
    for (const auto* import = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(image + entry.VirtualAddress);
         import->Name != 0; ++import) {
        std::string name = reinterpret_cast<const char*>(image + import->Name);
        for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
        table.dlls.insert(name);
    }
    return table;
}

// Only known system DLLs, which the loader never takes from the program's
// folder; the HID class library and SetupAPI are bound at run time.
TEST_P(ExportTables, ImportOnlyKnownSystemDlls) {
    LoadedDll dll(BuiltDll(GetParam()));
    ASSERT_NE(dll.module(), nullptr);
    const ImportTable table = ReadImportTable(dll.module());
    const std::set<std::string> known = {"KERNEL32.DLL", "MSVCRT.DLL", "ADVAPI32.DLL"};
    for (const std::string& name : table.dlls) EXPECT_TRUE(known.count(name)) << "imports " << name;
    EXPECT_TRUE(table.dlls.count("KERNEL32.DLL"));
    EXPECT_FALSE(table.delayed);
}

TEST(SimulatorExports, FollowTheTableFromOrdinal101Undecorated) {
    LoadedDll dll(BuiltDll("TallidorUSBSim.dll"));
    ASSERT_NE(dll.module(), nullptr);
    const ExportTable table = ReadExportTable(dll.module());
    for (const char* name : {"tdSimPlugDevice", "tdSimSetTimeDivisor", "tdSimPlugReader", "tdSimReaderSetFault"}) {
        const auto found = table.names.find(name);
        ASSERT_NE(found, table.names.end()) << name;
        EXPECT_GT(found->second, 100) << name;
    }
    for (const auto& [name, ordinal] : table.names) {
        if (name == kPathExport) continue;
        EXPECT_EQ(name.find('@'), std::string::npos) << name;
    }
}

}  // namespace
