// The C++ interface gives the library's codes: each call of the wrapper and
// the C call with the same arguments end with the same code, whatever the key
// and the connection; the wrapper's own refusals are the ones it documents.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "keys_fixture.h"
#include "tallidor_usb.hpp"

namespace {

// The code a call of the wrapper ends with: TD_OK, or the code it threw.
int32_t CodeOf(const std::function<void()>& call) {
    try {
        call();
        return TD_OK;
    } catch (const tallidor::Error& error) {
        return error.code();
    }
}

class CppWrapperCodesTest : public KeyTest {
  protected:
    // The device ID of a freshly plugged and scanned reader with this serial number.
    int32_t ScannedReader(int32_t serialNumber, tdSimReader** reader) {
        *reader = PlugReader(serialNumber);
        for (const tallidor::ReaderInfo& info : tallidor::Scan()) {
            if (info.serialNumber == std::to_string(serialNumber)) return info.deviceId;
        }
        ADD_FAILURE() << "reader " << serialNumber << " not found";
        return -1;
    }
};

TEST_F(CppWrapperCodesTest, EveryCheckGivesTheLibrarysCode) {
    const std::vector<uint8_t> page(32, 0x5A), odd(33), tooMany(17 * 32), none, eeprom63(63), program17(17);
    const std::array<uint8_t, 3> address{};
    struct Case {
        const char* what;
        std::function<void(const tallidor::Connection&)> wrapper;
        std::function<int32_t(int32_t id)> library;
    };
    const Case cases[] = {
        {"page 16", [](auto& reader) { reader.ReadPage(16); },
         [](int32_t id) {
             uint8_t buffer[64];
             return tdUSBReadPageFromKey(id, 16, buffer, sizeof buffer);
         }},
        {"page -1", [](auto& reader) { reader.ReadPage(-1); },
         [](int32_t id) {
             uint8_t buffer[64];
             return tdUSBReadPageFromKey(id, -1, buffer, sizeof buffer);
         }},
        {"page 0", [](auto& reader) { reader.ReadPage(0); },
         [](int32_t id) {
             uint8_t buffer[64];
             return tdUSBReadPageFromKey(id, 0, buffer, sizeof buffer);
         }},
        {"the whole key, as page 0", [](auto& reader) { reader.ReadAll(); },
         [](int32_t id) {
             uint8_t buffer[64];
             return tdUSBReadPageFromKey(id, 0, buffer, sizeof buffer);
         }},
        {"one page", [&](auto& reader) { reader.Write(page); },
         [&](int32_t id) { return tdUSBWritePagesToKey(id, 1, page.data(), 32); }},
        {"33 bytes", [&](auto& reader) { reader.Write(odd); },
         [&](int32_t id) { return tdUSBWritePagesToKey(id, 1, odd.data(), 33); }},
        {"17 pages", [&](auto& reader) { reader.Write(tooMany); },
         [&](int32_t id) { return tdUSBWritePagesToKey(id, 17, tooMany.data(), 17 * 32); }},
        {"no data", [&](auto& reader) { reader.Write(none); },
         [&](int32_t id) { return tdUSBWritePagesToKey(id, 0, page.data(), 0); }},
        {"63 bytes of EEPROM", [&](auto& reader) { reader.WriteEeprom(eeprom63); },
         [&](int32_t id) { return tdUSBWriteDataToEEPROM(id, eeprom63.data(), 63); }},
        {"17 bytes of program", [&](auto& reader) { reader.WriteProgramMemory(0, program17); },
         [&](int32_t id) { return tdUSBWriteDataToProgramMemory(id, address.data(), program17.data(), 17); }},
        {"0 bytes of program", [](auto& reader) { reader.ReadProgramMemory(0, 0); },
         [&](int32_t id) {
             uint8_t buffer[1];
             return tdUSBReadDataFromProgramMemory(id, address.data(), buffer, 0);
         }},
    };
    // The key on the reader (none: no key), and whether the connection stays open.
    struct State {
        const char* familyCode;
        bool connected;
    };
    const State states[] = {{"23", true}, {nullptr, true}, {"99", true}, {"23", false}};
    int32_t serialNumber = 100;
    for (const State& state : states) {
        tdSimReader* sim = nullptr;
        const int32_t id = ScannedReader(++serialNumber, &sim);
        if (state.familyCode != nullptr) tdSimReaderPlaceKey(sim, state.familyCode, kKeyId, kKeyCrc);
        tallidor::Connection reader(id);
        if (!state.connected) {
            ASSERT_EQ(tdUSBDisconnectFromDevice(id), TD_OK);  // behind the wrapper's back
        }
        for (const Case& c : cases) {
            const int32_t expected = c.library(id);
            EXPECT_EQ(CodeOf([&] { c.wrapper(reader); }), expected)
                << c.what << ", key " << (state.familyCode ? state.familyCode : "none")
                << (state.connected ? "" : ", not connected");
        }
        tdSimUnplugReader(sim);
    }
}

TEST_F(CppWrapperCodesTest, ProgramReadOfMoreThanOneAnswerIsRefusedAtOnce) {
    tdSimReader* sim = nullptr;
    ScannedReader(200, &sim);
    tdSimReaderEnterBootloader(sim);
    tallidor::Connection bootloader(tallidor::Scan().at(0).deviceId);
    const std::array<uint8_t, 3> address{};

    // The library sends the request and refuses the answer.
    const int32_t reports = tdSimReaderOutputReportCount(sim);
    uint8_t buffer[62];
    EXPECT_EQ(tdUSBReadDataFromProgramMemory(bootloader.DeviceId(), address.data(), buffer, 62), TD_ERR_READ);
    EXPECT_EQ(tdSimReaderOutputReportCount(sim), reports + 1);

    // The wrapper gives the same code without a request, and before it looks
    // at the connection.
    tdSimReaderClearLog(sim);
    for (const bool connected : {true, false}) {
        if (!connected) {
            ASSERT_EQ(tdUSBDisconnectFromDevice(bootloader.DeviceId()), TD_OK);
        }
        try {
            bootloader.ReadProgramMemory(0, 62);
            ADD_FAILURE() << "read 62 bytes";
        } catch (const tallidor::DeviceError& error) {
            EXPECT_EQ(error.code(), TD_ERR_READ);
        }
    }
    EXPECT_EQ(tdSimReaderOutputReportCount(sim), 0);
}

TEST_F(CppWrapperCodesTest, WhatTheLibraryCannotBeGivenIsRefusedByTheWrapper) {
    tdSimReader* sim = nullptr;
    tallidor::Connection reader(ScannedReader(300, &sim));
    tdSimReaderClearLog(sim);
    EXPECT_THROW(reader.EraseEeprom(std::string("cut\0short", 9)), std::invalid_argument);
    EXPECT_THROW(reader.EraseProgramMemory(1u << 24), std::invalid_argument);
    EXPECT_EQ(tdSimReaderOutputReportCount(sim), 0);
}

}  // namespace
