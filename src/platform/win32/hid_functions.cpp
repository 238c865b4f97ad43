/*
 * Binds the HID and SetupAPI functions into one table at run time and hands out a pointer to it.
 * The first SystemHid call runs Bind, which loads both DLLs and looks up each function; later
 * calls return the stored outcome, a failure included, so a failed binding is not tried again.
 */
#include "platform/win32/hid_functions.h"

#include <optional>

#include "platform/system/win32/win32_system.h"

namespace td::platform {
namespace {

std::optional<HidFunctions> Bind() {
    const HMODULE hid = LoadSystemLibrary(L"hid.dll");
    const HMODULE setup = LoadSystemLibrary(L"setupapi.dll");
    if (hid == nullptr || setup == nullptr) return std::nullopt;
    // The initialisers go by position, so their order must be that of the fields in HidFunctions.
    const HidFunctions bound{
        BindFunction<decltype(HidFunctions::getHidGuid)>(hid, "HidD_GetHidGuid"),
        BindFunction<decltype(HidFunctions::getAttributes)>(hid, "HidD_GetAttributes"),
        BindFunction<decltype(HidFunctions::getProductString)>(hid, "HidD_GetProductString"),
        BindFunction<decltype(HidFunctions::getPreparsedData)>(hid, "HidD_GetPreparsedData"),
        BindFunction<decltype(HidFunctions::freePreparsedData)>(hid, "HidD_FreePreparsedData"),
        BindFunction<decltype(HidFunctions::getCaps)>(hid, "HidP_GetCaps"),
        BindFunction<decltype(HidFunctions::getClassDevs)>(setup, "SetupDiGetClassDevsA"),
        BindFunction<decltype(HidFunctions::enumDeviceInterfaces)>(setup, "SetupDiEnumDeviceInterfaces"),
        BindFunction<decltype(HidFunctions::getDeviceInterfaceDetail)>(setup, "SetupDiGetDeviceInterfaceDetailA"),
        BindFunction<decltype(HidFunctions::getDeviceRegistryProperty)>(setup, "SetupDiGetDeviceRegistryPropertyA"),
        BindFunction<decltype(HidFunctions::destroyDeviceInfoList)>(setup, "SetupDiDestroyDeviceInfoList"),
    };
    const bool complete = bound.getHidGuid && bound.getAttributes && bound.getProductString && bound.getPreparsedData &&
                          bound.freePreparsedData && bound.getCaps && bound.getClassDevs &&
                          bound.enumDeviceInterfaces && bound.getDeviceInterfaceDetail &&
                          bound.getDeviceRegistryProperty && bound.destroyDeviceInfoList;
    // All or nothing: callers test only the table's pointer and then call its entries without a
    // null check, so a table with one gap must not get out.
    if (!complete) return std::nullopt;
    return bound;
}

}  // namespace

const HidFunctions* SystemHid() {
    // Needs no destructor, so nothing of it is torn down at exit.
    static const std::optional<HidFunctions> functions = Bind();
    return functions ? &*functions : nullptr;
}

}  // namespace td::platform
