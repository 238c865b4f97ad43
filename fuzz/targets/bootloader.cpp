// Every bootloader answer: version, update flag, erase, write, read, reset.
#include <memory>

#include "fuzz_reader.h"

// Takes six bytes for the sizes and the address before the reader exists; the reader answers from
// what is left of the same input object. The calls then run in a fixed order on one connection, so
// the batches each one meets depend on how many writes came before it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::FuzzInput input(data, size);
    const int32_t versionSize = 3 + input.Byte() % 6;
    const int32_t writeSize = input.Byte() % 18;
    const int32_t readCount = 1 + input.Byte() % 64;
    uint8_t address[3] = {input.Byte(), input.Byte(), input.Byte()};
    fuzz::FuzzReader reader(input);
    const int32_t id = reader.id();

    auto version = std::make_unique<char[]>(static_cast<size_t>(versionSize));
    const int32_t versionCode = tdUSBReadBootLoaderVersion(id, version.get(), versionSize);
    fuzz::RequireCodeIn(versionCode, {TD_OK, TD_ERR_TIMEOUT, TD_ERR_READ}, "bootloader version: result code");
    // With versionSize 8, a success checks indexes 3 to 7 and a failure 0 to 7.
    for (int32_t at = versionCode == TD_OK ? 3 : 0; at < versionSize; ++at) {
        fuzz::Require(version[static_cast<size_t>(at)] == 0, "bootloader version: zeros beyond three characters");
    }
    fuzz::RequireCodeIn(tdUSBSetSoftwareUpdateFlag(id), {TD_OK, TD_ERR_TIMEOUT, TD_ERR_READ},
                        "update flag: result code");
    fuzz::RequireCodeIn(tdUSBDeleteProgramMemory(id, address), {TD_OK, TD_ERR_TIMEOUT, TD_ERR_READ},
                        "erase: result code");

    // The extra byte keeps the array from being empty when writeSize is 0; the size passed on
    // stays 0 to 17.
    auto written = std::make_unique<uint8_t[]>(static_cast<size_t>(writeSize) + 1);
    fuzz::RequireCodeIn(tdUSBWriteDataToProgramMemory(id, address, written.get(), writeSize),
                        {TD_OK, TD_ERR_TIMEOUT, TD_ERR_WRITE, TD_ERR_WRONG_DATA_SIZE}, "write: result code");

    auto buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(readCount));
    const int32_t readCode = tdUSBReadDataFromProgramMemory(id, address, buffer.get(), readCount);
    fuzz::RequireCodeIn(readCode, {TD_OK, TD_ERR_TIMEOUT, TD_ERR_READ}, "read: result code");
    if (readCode != TD_OK) {
        for (int32_t at = 0; at < readCount; ++at) {
            fuzz::Require(buffer[static_cast<size_t>(at)] == 0, "read: a failed read leaves zeros");
        }
    }
    // No failure code is accepted here, even when the input has run out and the reader stays
    // silent.
    fuzz::RequireCodeIn(tdUSBResetTallidor(id), {TD_OK}, "reset: result code");
    return 0;
}
