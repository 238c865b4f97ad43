// The simulated bus's exports (the simulator build only): each runs its
// bus function without letting an exception through.
#include "platform/sim/sim_bus.h"
#include "support/no_throw.h"

using td::CallWithoutThrowing;

// Passes each call to the simulated bus and turns an exception into a fixed result: null where a
// pointer is returned, -1 where a number is, and nothing for the void functions. It does not go
// through RunExport, so no last error is stored and no diagnostic line is written here.
TD_API tdSimDevice* TD_CALL tdSimPlugDevice(const tdSimDeviceInfo* info, tdSimOutputHandler handler, void* context) {
    // Null is tested first because the lengths are read through info. A length of 0 is accepted.
    // The host gets the same null for a refused description as for an exception.
    if (info == nullptr || info->inputReportLength < 0 || info->outputReportLength < 0) return nullptr;
    return CallWithoutThrowing<tdSimDevice*>(nullptr, [&] { return td::sim::PlugDevice(info, handler, context); });
}

TD_API int32_t TD_CALL tdSimSendInput(tdSimDevice* handle, const uint8_t* report, int32_t length) {
    return CallWithoutThrowing<int32_t>(-1, [&] { return td::sim::SendInput(handle, report, length); });
}

TD_API void TD_CALL tdSimUnplugDevice(tdSimDevice* handle) {
    // With no result to return, an exception ends here and the host gets no sign of it.
    CallWithoutThrowing([&] { td::sim::UnplugDevice(handle); });
}

TD_API void TD_CALL tdSimReleaseDevice(tdSimDevice* handle) {
    CallWithoutThrowing([&] { td::sim::ReleaseDevice(handle); });
}

TD_API void TD_CALL tdSimHoldOpen(tdSimDevice* handle, int32_t held) {
    CallWithoutThrowing([&] { td::sim::HoldOpen(handle, held); });
}

TD_API void TD_CALL tdSimStallWrites(tdSimDevice* handle, int32_t stalled) {
    CallWithoutThrowing([&] { td::sim::StallWrites(handle, stalled); });
}

TD_API const char* TD_CALL tdSimDevicePath(tdSimDevice* handle) {
    return CallWithoutThrowing<const char*>(nullptr, [&]() -> const char* { return td::sim::DevicePath(handle); });
}

// There is no handle, so the divisor is not given for one particular device.
TD_API void TD_CALL tdSimSetTimeDivisor(int32_t divisor) {
    CallWithoutThrowing([&] { td::sim::SetTimeDivisor(divisor); });
}

TD_API void TD_CALL tdSimSetFrameTime(tdSimDevice* handle, int32_t microseconds) {
    CallWithoutThrowing([&] { td::sim::SetFrameTime(handle, microseconds); });
}

TD_API void TD_CALL tdSimSetReportTrigger(tdSimDevice* handle, int32_t report, int32_t action) {
    CallWithoutThrowing([&] { td::sim::SetReportTrigger(handle, report, action); });
}

TD_API int32_t TD_CALL tdSimReportCount(tdSimDevice* handle) {
    // The -1 keeps a failed call apart from a true count of 0.
    return CallWithoutThrowing<int32_t>(-1, [&] { return td::sim::ReportCount(handle); });
}

TD_API int32_t TD_CALL tdSimOpenCount(tdSimDevice* handle, int32_t access) {
    return CallWithoutThrowing<int32_t>(-1, [&] { return td::sim::OpenCount(handle, access); });
}
