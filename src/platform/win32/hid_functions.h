// The functions of the HID class library (hid.dll) and SetupAPI
// (setupapi.dll) that the Win32 layer calls. Neither DLL is in the library's
// import table: both are bound at run time, on first use, from the system
// directory only, so a hid.dll or setupapi.dll planted beside the host
// program is never loaded.
#pragma once

#include <windows.h>
// Kept after windows.h, which they need. mingw's HID headers declare their
// functions without C linkage.
extern "C" {
#include <hidsdi.h>
}
#include <setupapi.h>

namespace td::platform {

struct HidFunctions {
    decltype(&HidD_GetHidGuid) getHidGuid;
    decltype(&HidD_GetAttributes) getAttributes;
    decltype(&HidD_GetProductString) getProductString;
    decltype(&HidD_GetPreparsedData) getPreparsedData;
    decltype(&HidD_FreePreparsedData) freePreparsedData;
    decltype(&HidP_GetCaps) getCaps;
    decltype(&SetupDiGetClassDevsA) getClassDevs;
    decltype(&SetupDiEnumDeviceInterfaces) enumDeviceInterfaces;
    decltype(&SetupDiGetDeviceInterfaceDetailA) getDeviceInterfaceDetail;
    decltype(&SetupDiGetDeviceRegistryPropertyA) getDeviceRegistryProperty;
    decltype(&SetupDiDestroyDeviceInfoList) destroyDeviceInfoList;
};

// The functions, bound on the first call (once, from any thread; never from
// the entry point). Null when either DLL or any of its functions cannot be
// had; the DLLs then stay unused. Once bound, they stay loaded.
const HidFunctions* SystemHid();

}  // namespace td::platform
