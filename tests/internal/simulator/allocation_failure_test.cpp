// The tdSim functions under allocation failure: each of a function's
// allocations fails in turn, and the call must come back (no exception
// crosses the C interface) with its failure value or its whole effect,
// never half of it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "tallidor_usb_sim.h"
#include "platform/device_io.h"

namespace {

// The allocation of this thread that fails: the n-th one counted from when
// the failure was armed (0: none). Only this thread's allocations count, so
// the library's own threads and the test framework are left alone.
thread_local long failingAllocation = 0;
// Goes up only while a failure is armed, and goes on past the failing allocation. Whether that
// allocation was reached can therefore be read afterwards by comparing the two numbers.
thread_local long allocationsCounted = 0;

void* Allocate(std::size_t size) {
    // The equality makes exactly one allocation fail: with failingAllocation at 3, the first two
    // succeed, the third throws and the fourth succeeds again. The code under test thus has
    // working memory for its cleanup.
    if (failingAllocation > 0 && ++allocationsCounted == failingAllocation) throw std::bad_alloc();
    // malloc(0) may return null, which would look like exhausted memory, so an empty request asks
    // for one byte.
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}

}  // namespace

// These replacements apply to the whole program. Every form of new below ends in Allocate, so none
// escapes the count, and every form of delete must use free to match its malloc.
void* operator new(std::size_t size) {
    return Allocate(size);
}
void* operator new[](std::size_t size) {
    return Allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    // An exception leaving a noexcept function would end the program, so the injected failure
    // turns into null here.
    try {
        return Allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
void operator delete(void* block) noexcept {
    std::free(block);
}
void operator delete[](void* block) noexcept {
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    std::free(block);
}

namespace {

// The vector filled here allocates on the calling thread, so the attempts below call this only
// after disarming.
size_t DevicesOnTheBus() {
    std::vector<td::platform::InterfaceInfo> devices;
    td::platform::EnumerateHidInterfaces(devices);
    return devices.size();
}

// Runs `attempt` with its first allocation failing, then its second, and so
// on until one run needs no more allocations than those that succeeded.
template <class Attempt>
void WithEachAllocationFailing(Attempt attempt) {
    for (long failing = 1;; ++failing) {
        SCOPED_TRACE("allocation " + std::to_string(failing) + " fails");
        // The trace text above allocates too, so it is built before arming. The count goes back to
        // zero first, so that numbering starts with the attempt's own allocations.
        allocationsCounted = 0;
        failingAllocation = failing;
        // The attempt receives this lambda as its `disarm`. It must read the count before clearing
        // failingAllocation, since any count is >= 0. For a call with three allocations, runs 1 to
        // 3 report true; run 4 sees 3 >= 4, reports false and ends the loop.
        const bool failed = attempt([] {
            const bool reached = allocationsCounted >= failingAllocation;
            failingAllocation = 0;
            return reached;
        });
        failingAllocation = 0;
        if (!failed) return;
        ASSERT_LT(failing, 1000) << "the call never completes";
    }
}

constexpr int32_t kReportLength = 65;

TEST(AllocationFailure, PlugDeviceGivesNullAndLeavesTheBusAsItWas) {
    tdSimDeviceInfo info{0x1234, 0x5678, 0x0100, kReportLength, kReportLength, "Device", "HID device", "Product"};
    WithEachAllocationFailing([&](auto disarm) {
        tdSimDevice* device = tdSimPlugDevice(&info, nullptr, nullptr);
        // Disarming comes directly after the call under test, because the checks below allocate as
        // well and would otherwise take the failure or shift the count.
        const bool failed = disarm();
        if (device == nullptr) {
            // Null is accepted only if an allocation really failed. A device is accepted either
            // way, since the call may get by without the allocation that failed.
            EXPECT_TRUE(failed);
            EXPECT_EQ(DevicesOnTheBus(), 0u);
        } else {
            EXPECT_NE(tdSimDevicePath(device), nullptr);
            EXPECT_EQ(DevicesOnTheBus(), 1u);
            // Each run has to start from an empty bus, or the counts of 0 and 1 would be off in
            // the next one.
            tdSimReleaseDevice(device);
        }
        return failed;
    });
}

TEST(AllocationFailure, SendInputQueuesTheWholeReportOrRefusesIt) {
    tdSimDeviceInfo info{0x1234, 0x5678, 0x0100, kReportLength, kReportLength, nullptr, nullptr, nullptr};
    tdSimDevice* device = tdSimPlugDevice(&info, nullptr, nullptr);
    ASSERT_NE(device, nullptr);
    // Device and reading handle are set up before any failure is armed. The handle is what shows
    // whether a report was queued.
    td::platform::Device* handle = td::platform::OpenDevice(tdSimDevicePath(device), td::platform::Access::ReadOnly);
    ASSERT_NE(handle, nullptr);
    const std::vector<uint8_t> report(kReportLength, 0x5A);
    WithEachAllocationFailing([&](auto disarm) {
        const int32_t result = tdSimSendInput(device, report.data(), kReportLength);
        const bool failed = disarm();
        std::vector<uint8_t> read(kReportLength, 0);
        // Taking the report also empties the queue, so a report from this run can't be mistaken
        // for one in the next.
        const bool queued = td::platform::TakeWaitingReport(handle, read.data(), read.size());
        if (result == 0) {
            EXPECT_TRUE(queued);
            EXPECT_EQ(read, report);
        } else {
            EXPECT_EQ(result, -1);
            EXPECT_FALSE(queued);
        }
        return failed;
    });
    td::platform::CloseDevice(handle);
    tdSimReleaseDevice(device);
}

TEST(AllocationFailure, PlugReaderGivesNullOrAReaderWithItsDevice) {
    WithEachAllocationFailing([&](auto disarm) {
        tdSimReader* reader = tdSimPlugReader(12);
        const bool failed = disarm();
        if (reader == nullptr) {
            EXPECT_TRUE(failed);
            EXPECT_EQ(DevicesOnTheBus(), 0u);
        } else {
            EXPECT_NE(tdSimReaderDevice(reader), nullptr);
            EXPECT_EQ(DevicesOnTheBus(), 1u);
            tdSimReleaseReader(reader);
        }
        return failed;
    });
}

TEST(AllocationFailure, PlaceKeyPlacesTheWholeKeyOrNone) {
    tdSimReader* reader = tdSimPlugReader(12);
    ASSERT_NE(reader, nullptr);
    WithEachAllocationFailing([&](auto disarm) {
        tdSimReaderPlaceKey(reader, "23", "0000012345AB", "7E");
        const bool failed = disarm();
        // tdSimReaderPlaceKey's result isn't looked at, so the outcome is read from the key
        // memory's size: 0 for no key, or 16 * 32 = 512 bytes for a whole one. Any size between
        // would be a half-placed key.
        const int32_t memory = tdSimReaderGetKeyMemory(reader, nullptr, 0);
        EXPECT_TRUE(memory == 0 || memory == 16 * 32) << memory;
        if (!failed) {
            EXPECT_EQ(memory, 16 * 32);
        }
        // Without the removal, a key placed in this run would hide a failed placement in the next.
        tdSimReaderRemoveKey(reader);
        return failed;
    });
    tdSimReleaseReader(reader);
}

TEST(AllocationFailure, SettingTextsAndFaultsComesBack) {
    tdSimReader* reader = tdSimPlugReader(12);
    ASSERT_NE(reader, nullptr);
    // 200 characters don't fit the small buffer inside a std::string, so copying the password into
    // one has to allocate.
    const std::string password(200, 'p');
    // The three calls share one count, so the failing allocation moves through all of them in
    // turn. Nothing is checked but that they return without an exception.
    WithEachAllocationFailing([&](auto disarm) {
        tdSimReaderSetErasePassword(reader, password.c_str());
        tdSimReaderSetFirmwareVersion(reader, "TD-FW 9.99 a version text too long for a small string");
        tdSimReaderSetFault(reader, "a trigger text too long for a small string", TD_SIM_FAULT_NOK, 1, 0);
        return disarm();
    });
    tdSimReleaseReader(reader);
}

}  // namespace
