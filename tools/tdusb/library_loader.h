// Loading the library at run time and finding its functions by name, as any
// host program does. Nothing here links against the library: the headers
// give only the types of the functions.
#pragma once

#include <string>

#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

namespace tdusb {

[[noreturn]] void ThrowMissingExport(const char* name);

// One function of the loaded library. A library file may lack some functions
// (an older build, or not the simulator); calling a missing one fails with a
// message that names it, and the commands that do not need it still work.
template <class Function>
struct Export {
    const char* name;
    Function function = nullptr;

    template <class... Args>
    auto operator()(Args... args) const {
        if (function == nullptr) ThrowMissingExport(name);
        return function(args...);
    }
};

// The 32-bit DLL exports the path function under its decorated name; x64
// has no decoration.
#if defined(_WIN32) && !defined(_WIN64)
inline constexpr const char* kLibraryPathExport = "_tdUSBGetLibraryPath@8";
#else
inline constexpr const char* kLibraryPathExport = "tdUSBGetLibraryPath";
#endif

// The functions of tallidor_usb.h that the tool uses.
struct LibraryApi {
    Export<decltype(&tdUSBGetLibraryVersion)> getLibraryVersion{"tdUSBGetLibraryVersion"};
    Export<decltype(&tdUSBGetLibraryPath)> getLibraryPath{kLibraryPathExport};
    Export<decltype(&tdUSBGetErrorString)> getErrorString{"tdUSBGetErrorString"};
    Export<decltype(&tdUSBGetNumberOfDevices)> getNumberOfDevices{"tdUSBGetNumberOfDevices"};
    Export<decltype(&tdUSBScanDevices)> scanDevices{"tdUSBScanDevices"};
    Export<decltype(&tdUSBGetDeviceList)> getDeviceList{"tdUSBGetDeviceList"};
    Export<decltype(&tdUSBDoesDeviceExist)> doesDeviceExist{"tdUSBDoesDeviceExist"};
    Export<decltype(&tdUSBConnectToDevice)> connectToDevice{"tdUSBConnectToDevice"};
    Export<decltype(&tdUSBDisconnectFromDevice)> disconnectFromDevice{"tdUSBDisconnectFromDevice"};
    Export<decltype(&tdUSBEnableMonitoring)> enableMonitoring{"tdUSBEnableMonitoring"};
    Export<decltype(&tdUSBDisableMonitoring)> disableMonitoring{"tdUSBDisableMonitoring"};
    Export<decltype(&tdUSBGetKeyID)> getKeyID{"tdUSBGetKeyID"};
    Export<decltype(&tdUSBGetKeyPageSize)> getKeyPageSize{"tdUSBGetKeyPageSize"};
    Export<decltype(&tdUSBGetNrOfPages)> getNrOfPages{"tdUSBGetNrOfPages"};
    Export<decltype(&tdUSBReadPageFromKey)> readPageFromKey{"tdUSBReadPageFromKey"};
    Export<decltype(&tdUSBWritePagesToKey)> writePagesToKey{"tdUSBWritePagesToKey"};
    Export<decltype(&tdUSBSetEventmode)> setEventmode{"tdUSBSetEventmode"};
    Export<decltype(&tdUSBSetLED)> setLED{"tdUSBSetLED"};
    Export<decltype(&tdUSBSetSettingmode)> setSettingmode{"tdUSBSetSettingmode"};
    Export<decltype(&tdUSBDeactivateTimeout)> deactivateTimeout{"tdUSBDeactivateTimeout"};
    Export<decltype(&tdUSBGetFirmwareVersion)> getFirmwareVersion{"tdUSBGetFirmwareVersion"};
    Export<decltype(&tdUSBReadDataFromEEPROM)> readDataFromEEPROM{"tdUSBReadDataFromEEPROM"};
    Export<decltype(&tdUSBWriteDataToEEPROM)> writeDataToEEPROM{"tdUSBWriteDataToEEPROM"};
    Export<decltype(&tdUSBDeleteEEPROM)> deleteEEPROM{"tdUSBDeleteEEPROM"};
    Export<decltype(&tdUSBReadBootLoaderVersion)> readBootLoaderVersion{"tdUSBReadBootLoaderVersion"};
    Export<decltype(&tdUSBResetTallidor)> resetTallidor{"tdUSBResetTallidor"};
    Export<decltype(&tdUSBDeleteProgramMemory)> deleteProgramMemory{"tdUSBDeleteProgramMemory"};
    Export<decltype(&tdUSBWriteDataToProgramMemory)> writeDataToProgramMemory{"tdUSBWriteDataToProgramMemory"};
    Export<decltype(&tdUSBReadDataFromProgramMemory)> readDataFromProgramMemory{"tdUSBReadDataFromProgramMemory"};
};

// The functions of tallidor_usb_sim.h that --sim uses; only the simulator
// build of the library has them.
struct SimApi {
    Export<decltype(&tdSimSetTimeDivisor)> setTimeDivisor{"tdSimSetTimeDivisor"};
    Export<decltype(&tdSimPlugReader)> plugReader{"tdSimPlugReader"};
    Export<decltype(&tdSimUnplugReader)> unplugReader{"tdSimUnplugReader"};
    Export<decltype(&tdSimReleaseReader)> releaseReader{"tdSimReleaseReader"};
    Export<decltype(&tdSimReaderPlaceKey)> placeKey{"tdSimReaderPlaceKey"};
    Export<decltype(&tdSimReaderRemoveKey)> removeKey{"tdSimReaderRemoveKey"};
    Export<decltype(&tdSimReaderGetKeyMemory)> getKeyMemory{"tdSimReaderGetKeyMemory"};
    Export<decltype(&tdSimReaderSetKeyMemory)> setKeyMemory{"tdSimReaderSetKeyMemory"};
    Export<decltype(&tdSimReaderEnterBootloader)> enterBootloader{"tdSimReaderEnterBootloader"};
    Export<decltype(&tdSimReaderGetProgramMemory)> getProgramMemory{"tdSimReaderGetProgramMemory"};
    Export<decltype(&tdSimReaderSetFault)> setFault{"tdSimReaderSetFault"};
};

// The library stays loaded until the process ends: the system then runs its
// unload notification, which closes every connection. Unloading it earlier
// would gain a short-lived tool nothing.
struct LoadedLibrary {
    void* module = nullptr;
    std::string path;      // the file as the tool found it
    std::string chosenBy;  // "--library" or the variable that named it; empty when searched for
    LibraryApi api;
    SimApi sim;
};

enum class LibraryKind { Readers, Simulator };

// Loads the file --library names (`explicitPath`, when not empty), else the
// one TALLIDOR_USB_LIBRARY names, else the one its old name
// TALLIDORUSB_LIBRARY names, whatever its `kind`. A variable's value that
// cannot name a file (too long, control characters) is said to be ignored,
// on standard error. Without a choice: the library of `kind` under its
// SONAME (its DLL name on Windows) from the executable's folder, then by the
// system's search (Windows: the program's folder and the system's folders,
// never the current folder nor PATH). Throws a ToolError that says where it
// looked, or what the chosen file's loading said.
LoadedLibrary LoadToolLibrary(const std::string& explicitPath, LibraryKind kind);

}  // namespace tdusb
