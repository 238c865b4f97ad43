// Helpers for the key access tests: readers with keys on them, scripted
// readers for replies the reader model does not give, key memory patterns.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "scripted_device.h"
#include "sim_fixture.h"
#include "tallidor_usb.h"
#include "tallidor_usb_sim.h"

class KeyTest : public SimTest {
  protected:
    static constexpr int32_t kUnknownId = 4711;
    static constexpr const char* kKeyId = "0123456789AB";
    static constexpr const char* kKeyCrc = "5A";

    // A connected reader with a key of this family on it and an empty log.
    int32_t ReaderWithKey(const char* familyCode, tdSimReader** reader, int32_t serialNumber = 1) {
        tdSimReader* plugged = nullptr;
        const int32_t id = ConnectedReader(serialNumber, &plugged);
        if (familyCode != nullptr) tdSimReaderPlaceKey(plugged, familyCode, kKeyId, kKeyCrc);
        tdSimReaderClearLog(plugged);
        *reader = plugged;
        return id;
    }

    // Registers and connects a scripted device (it answers no serial number
    // query, so it is entered as serial number 0); returns its device ID.
    static int32_t ConnectScripted(ScriptedDevice& device) {
        EXPECT_EQ(tdUSBScanDevices(), TD_OK);
        const int32_t id = DeviceIdOf(0);
        EXPECT_GE(id, 0);
        EXPECT_EQ(tdUSBConnectToDevice(id), TD_OK);
        device.ClearLog();
        return id;
    }

    static std::string KeyPresentReply(const std::string& familyCode) {
        return "key present Family Code: " + familyCode + " ID: " + kKeyId + " CRC: " + kKeyCrc;
    }

    // Distinct, non-trivial bytes: every value of a byte occurs.
    static std::vector<uint8_t> Pattern(size_t size, uint8_t seed) {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(seed + i * 37 + (i >> 8));
        return bytes;
    }

    static std::string Hex(const uint8_t* data, size_t size) {
        std::string text;
        char digits[3];
        for (size_t i = 0; i < size; ++i) {
            std::snprintf(digits, sizeof digits, "%02X", data[i]);
            text += digits;
        }
        return text;
    }

    static std::vector<uint8_t> KeyMemory(tdSimReader* reader) {
        std::vector<uint8_t> memory(511 * 64);
        memory.resize(
            static_cast<size_t>(tdSimReaderGetKeyMemory(reader, memory.data(), static_cast<int32_t>(memory.size()))));
        return memory;
    }
};
