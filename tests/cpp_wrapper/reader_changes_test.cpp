// Readers arriving and departing through the C++ interface: simulated
// readers plugged and unplugged between polls of tallidor::ReaderChanges.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "tallidor_usb.hpp"

namespace {

using namespace std::chrono_literals;

// A hang guard for waits on the event thread, not a speed requirement.
constexpr auto kPatience = 20s;

// "+serial" for an arrival, "-serial" for a departure, in the order given.
std::vector<std::string> Described(const std::vector<tallidor::ReaderChange>& changes) {
    std::vector<std::string> described;
    for (const tallidor::ReaderChange& change : changes) {
        described.push_back((change.arrived ? "+" : "-") + change.reader.serialNumber);
    }
    return described;
}

using Changes = std::vector<std::string>;

class ReaderChangesTest : public SimTest {};

TEST_F(ReaderChangesTest, ArrivalsAndDeparturesBetweenPolls) {
    tallidor::ReaderChanges changes;
    EXPECT_EQ(Described(changes.Poll()), Changes{});

    tdSimReader* first = PlugReader(11);
    EXPECT_EQ(Described(changes.Poll()), (Changes{"+11"}));

    // A poll that finds nothing new sends nothing to the reader it knows.
    tdSimReaderClearLog(first);
    EXPECT_EQ(Described(changes.Poll()), Changes{});
    EXPECT_EQ(tdSimReaderOutputReportCount(first), 0);

    // Two new readers come in the order they were found; the one that went first.
    PlugReader(12);
    PlugReader(13);
    tdSimUnplugReader(first);
    EXPECT_EQ(Described(changes.Poll()), (Changes{"-11", "+12", "+13"}));
    EXPECT_EQ(Described(changes.Poll()), Changes{});
}

TEST_F(ReaderChangesTest, FirstPollGivesTheReadersThereAre) {
    PlugReader(21);
    PlugReader(22);
    tallidor::Scan();  // someone else's scan changes nothing for a new object
    tallidor::ReaderChanges changes;
    const std::vector<tallidor::ReaderChange> found = changes.Poll();
    EXPECT_EQ(Described(found), (Changes{"+21", "+22"}));
    EXPECT_EQ(found.at(0).reader.vendorId, 0x04D8);
    EXPECT_EQ(found.at(0).reader.connectionState, TD_STATE_CLOSED);
}

TEST_F(ReaderChangesTest, ConnectedReaderThatGoesIsReportedAndClosed) {
    tallidor::ReaderChanges changes;
    tdSimReader* sim = PlugReader(31);
    const std::vector<tallidor::ReaderChange> arrived = changes.Poll();
    ASSERT_EQ(arrived.size(), 1u);
    tallidor::Connection reader(arrived[0].reader.deviceId);
    tdSimUnplugReader(sim);
    const std::vector<tallidor::ReaderChange> departed = changes.Poll();
    EXPECT_EQ(Described(departed), (Changes{"-31"}));
    EXPECT_EQ(tdUSBDoesDeviceExist(reader.DeviceId()), TD_ERR_DEVICE_NOT_FOUND);
}

// A watched reader's record goes with it, outside any scan, so the next scan
// can give its ID to another reader: the serial number tells them apart.
TEST_F(ReaderChangesTest, AnotherReaderUnderAReusedIdIsANewReader) {
    tallidor::ReaderChanges changes;
    tdSimReader* sim = PlugReader(41);
    const std::vector<tallidor::ReaderChange> arrived = changes.Poll();
    ASSERT_EQ(arrived.size(), 1u);
    const int32_t id = arrived[0].reader.deviceId;
    {
        tallidor::Connection reader(id);
        std::mutex mutex;
        std::condition_variable changed;
        bool ended = false;
        tallidor::EventWatch watch(reader, {}, [&] {
            std::lock_guard lock(mutex);
            ended = true;
            changed.notify_all();
        });
        tdSimUnplugReader(sim);
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return ended; }));
        }
        // The thread removes the record after the end callback has returned.
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (tdUSBDoesDeviceExist(id) == TD_OK && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(tdUSBDoesDeviceExist(id), TD_ERR_DEVICE_NOT_FOUND);
    }

    PlugReader(42);
    const std::vector<tallidor::ReaderChange> found = changes.Poll();
    EXPECT_EQ(Described(found), (Changes{"-41", "+42"}));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].reader.deviceId, id);
}

}  // namespace
