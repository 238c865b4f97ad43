// Result codes, their names and messages, and the process-wide last error.
#include "core/error_model.h"

#include <atomic>

namespace td {
namespace {

// Keeps one result code for the whole process and turns codes into text. StoreLastError overwrites
// the shared atomic and LastError reads it back, so a thread may see a code that another thread
// stored. The two text lookups don't touch that state: they search one constant table for the code
// they are given.
std::atomic<int32_t> g_lastError{TD_OK};

// Name and message have the same type, so a row with the two swapped still compiles; keep the
// order code, name, message.
struct CodeTexts {
    ErrorCode code;
    const char* name;
    const char* message;
};

// Searched from the top by code, so the order of rows is free as long as no code appears twice. A
// code without a row has neither name nor message.
constexpr CodeTexts kCodes[] = {
    {TD_OK, "TD_OK", "Success"},
    {TD_ERR_NO_DEVICE, "TD_ERR_NO_DEVICE", "No device found"},
    {TD_ERR_CANNOT_CONNECT, "TD_ERR_CANNOT_CONNECT", "Cannot connect to device"},
    {TD_ERR_NOT_CONNECTED, "TD_ERR_NOT_CONNECTED", "No open connection to the Tallidor"},
    {TD_ERR_WRONG_PAGE_SIZE, "TD_ERR_WRONG_PAGE_SIZE", "Wrong page size"},
    {TD_ERR_BUFFER_TOO_SMALL, "TD_ERR_BUFFER_TOO_SMALL", "The buffer is too small"},
    {TD_ERR_WRONG_PASSWORD, "TD_ERR_WRONG_PASSWORD", "Wrong password"},
    {TD_ERR_BUSY, "TD_ERR_BUSY", "The device is busy"},
    {TD_ERR_DEVICE_NOT_FOUND, "TD_ERR_DEVICE_NOT_FOUND", "Device not found"},
    {TD_ERR_UNKNOWN, "TD_ERR_UNKNOWN", "Unknown error"},
    {TD_ERR_ILLEGAL_DEVICE, "TD_ERR_ILLEGAL_DEVICE", "Illegal device"},
    {TD_ERR_WRONG_DATA_SIZE, "TD_ERR_WRONG_DATA_SIZE", "Wrong data size"},
    {TD_ERR_READ, "TD_ERR_READ", "Read error"},
    {TD_ERR_TIMEOUT, "TD_ERR_TIMEOUT", "Operation timeout"},
    {TD_ERR_WRONG_PAGE_COUNT, "TD_ERR_WRONG_PAGE_COUNT", "Wrong amount of pages"},
    {TD_ERR_WRONG_KEY_TYPE, "TD_ERR_WRONG_KEY_TYPE", "Wrong key type"},
    {TD_ERR_EVENT_MODE, "TD_ERR_EVENT_MODE", "Tallidor is in event mode"},
    {TD_ERR_ILLEGAL_PAGE, "TD_ERR_ILLEGAL_PAGE", "Illegal page"},
    {TD_ERR_WRITE, "TD_ERR_WRITE", "Write error"},
    {TD_ERR_MULTIPLE_BOOTLOADERS, "TD_ERR_MULTIPLE_BOOTLOADERS", "More than one Tallidor in bootloader mode"},
    {TD_ERR_CORRUPT_DATA, "TD_ERR_CORRUPT_DATA", "Corrupt data received"},
    {TD_ERR_NOT_IMPLEMENTED, "TD_ERR_NOT_IMPLEMENTED", "Function not (yet) implemented"},
    {TD_ERR_NO_KEY, "TD_ERR_NO_KEY", "No key on Tallidor"},
    {TD_ERR_TOO_FEW_DATA, "TD_ERR_TOO_FEW_DATA", "Too few data (dataSize < pageCount * pageSize)"},
    {TD_ERR_INDEX_OUT_OF_RANGE, "TD_ERR_INDEX_OUT_OF_RANGE", "The index is out of range"},
    {TD_ERR_ILLEGAL_COLOR, "TD_ERR_ILLEGAL_COLOR", "Illegal color"},
    {TD_ERR_NULL_POINTER, "TD_ERR_NULL_POINTER", "NULL pointer"},
};

}  // namespace

ErrorCode StoreLastError(ErrorCode code) {
    // Relaxed order is enough because the code stands alone: no other data is published with it.
    // TD_OK is stored like any other code and replaces an earlier error.
    g_lastError.store(code, std::memory_order_relaxed);
    return code;
}

ErrorCode LastError() {
    return g_lastError.load(std::memory_order_relaxed);
}

// TD_ERR_TIMEOUT, for instance, gives "Operation timeout". The text is a string literal, valid for
// as long as this code stays loaded and not to be freed.
const char* ErrorMessage(ErrorCode code) {
    for (const auto& entry : kCodes) {
        if (entry.code == code) return entry.message;
    }
    return nullptr;
}

const char* ErrorName(ErrorCode code) {
    for (const auto& entry : kCodes) {
        if (entry.code == code) return entry.name;
    }
    // Reached when no row matches; callers must check for null before they print the result.
    return nullptr;
}

}  // namespace td
