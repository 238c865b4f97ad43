// A call that waits for a reader's exchange lock while the reader is removed
// and its device ID handed to a new reader: the call ends with the code of
// the reader that went and sends nothing to the new one.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "core/registry.h"
#include "sim_fixture.h"
#include "tallidor_usb_sim.h"
#include "watchdog.h"

namespace {

class ReusedIdTest : public SimTest {
  protected:
    // Runs `call` on reader 0 from another thread while this thread holds the
    // reader's lock; once the call waits for it, the reader is unplugged and
    // removed, and a new reader (serial number 77, set up by `prepare`) is
    // entered under ID 0 and connected.
    int32_t CallWhileIdIsReused(const std::function<void(tdSimReader*)>& prepare,
                                const std::function<int32_t()>& call) {
        const std::shared_ptr<td::DeviceRecord> first = td::LookupRecord(0);
        EXPECT_NE(first, nullptr);
        int32_t result = 1;
        WithinWatchdog([&] {
            std::optional<td::ExchangeLock> held(std::in_place, *first);
            std::thread caller([&] { result = call(); });
            // The caller has passed the frame's first checks once its exchange
            // has begun on the reader's input, just before it waits for the lock.
            while (Exchanges(*first) < 2) std::this_thread::yield();

            tdSimUnplugReader(first_);
            EXPECT_EQ(tdUSBScanDevices(), TD_OK);
            next_ = PlugReader(77);
            prepare(next_);
            EXPECT_EQ(tdUSBScanDevices(), TD_OK);
            const auto reused = td::LookupRecord(0);
            EXPECT_TRUE(reused != nullptr && reused != first) << "the new reader has the ID of the one that went";
            EXPECT_EQ(tdUSBConnectToDevice(0), TD_OK);
            tdSimReaderClearLog(next_);
            held.reset();
            caller.join();
        });
        return result;
    }
    static int Exchanges(td::DeviceRecord& record) {
        const td::MutexLock lock(record.input.mutex);
        return record.input.exchanges;
    }

    tdSimReader* first_ = nullptr;
    tdSimReader* next_ = nullptr;
};

TEST_F(ReusedIdTest, KeyQuery) {
    ASSERT_EQ(ConnectedReader(76, &first_), 0);
    KeyIdentity identity{};
    const int32_t result =
        CallWhileIdIsReused([](tdSimReader* next) { tdSimReaderPlaceKey(next, "23", "0000012345AB", "7E"); },
                            [&] { return tdUSBGetKeyID(0, &identity); });
    EXPECT_EQ(result, TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdSimReaderOutputReportCount(next_), 0) << "nothing reached the new reader";
    EXPECT_EQ(identity.keyPresent, 0);
}

TEST_F(ReusedIdTest, BootloaderErase) {
    ASSERT_EQ(ConnectedReader(76, &first_), 0);
    const uint8_t address[3] = {0x40, 0x00, 0x00};
    uint8_t before[64] = {};
    const int32_t result = CallWhileIdIsReused(
        [&](tdSimReader* next) {
            tdSimReaderEnterBootloader(next);
            tdSimReaderGetProgramMemory(next, 0x40, before, sizeof before);
        },
        [&] { return tdUSBDeleteProgramMemory(0, address); });
    EXPECT_EQ(result, TD_ERR_DEVICE_NOT_FOUND);
    EXPECT_EQ(tdSimReaderOutputReportCount(next_), 0) << "no erase reached the new reader";
    uint8_t after[64] = {};
    tdSimReaderGetProgramMemory(next_, 0x40, after, sizeof after);
    EXPECT_EQ(0, std::memcmp(before, after, sizeof before));
}

}  // namespace
