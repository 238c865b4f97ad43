// The C++ interface (tallidor_usb.hpp) against the simulator: RAII
// connections and watches, errors as exceptions, callbacks that throw.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "keys_fixture.h"
#include "tallidor_usb.hpp"

namespace {

using namespace std::chrono_literals;

// A hang guard for waits on the event thread, not a speed requirement.
constexpr auto kPatience = 20s;

// Key events as the wrapper hands them over, waited for by the test.
class Events {
  public:
    // Called from a watch's callback, so on the event thread while the test thread waits; the
    // event is stored and the waiter notified under the same lock.
    void Add(const tallidor::KeyEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // Ending is a flag of its own: it does not satisfy WaitFor, which still waits out its time if
    // the watch ends before enough events came.
    void End() {
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }
    // True as soon as at least this many events are stored, false after kPatience. The condition
    // is checked before sleeping, so events that came before the call count too, and an early
    // wake-up does no harm.
    bool WaitFor(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return events_.size() >= count; });
    }
    bool WaitForEnd() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return ended_; });
    }
    // Returns a copy made under the lock, so the test can index it while the event thread may
    // still add to the original.
    std::vector<tallidor::KeyEvent> All() {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    // Guards events_ and ended_; changed_ is waited on with this mutex.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<tallidor::KeyEvent> events_;
    bool ended_ = false;
};

class CppWrapperTest : public KeyTest {
  protected:
    // A plugged, scanned reader with a key of this family (none for nullptr).
    int32_t ScannedReader(tdSimReader** reader, const char* familyCode = "23", int32_t serialNumber = 1) {
        *reader = PlugReader(serialNumber);
        // The key goes on before the scan, so the reader has it by the time the caller connects.
        if (familyCode != nullptr) tdSimReaderPlaceKey(*reader, familyCode, kKeyId, kKeyCrc);
        // The serial number, compared as text, picks the reader out, so a test can have several
        // plugged in at once and still get the right device ID.
        for (const tallidor::ReaderInfo& info : tallidor::Scan()) {
            if (info.serialNumber == std::to_string(serialNumber)) return info.deviceId;
        }
        // FAIL() returns from its function without a value and so cannot be used in one that
        // returns an int32_t. This records the failure, and the caller goes on with -1.
        ADD_FAILURE() << "reader " << serialNumber << " not found";
        return -1;
    }
};

// The offsets pin the records byte by byte, since a field that shifts would be read from the wrong
// place. For example, friendlyName runs from 172 to 427, which is 255 bytes, and deviceId at 940
// leaves exactly four bytes up to the size of 944.
TEST(CppWrapperRecords, LayoutIsTheLibrarys) {
    struct Field {
        size_t offset, expected;
    };
    const Field fields[] = {
        {offsetof(DeviceListEntry, connectionState), 52},
        {offsetof(DeviceListEntry, reservedText), 60},
        {offsetof(DeviceListEntry, vendorId), 160},
        {offsetof(DeviceListEntry, friendlyName), 172},
        {offsetof(DeviceListEntry, deviceDescription), 427},
        {offsetof(DeviceListEntry, productString), 682},
        {offsetof(DeviceListEntry, deviceId), 940},
        {offsetof(KeyIdentity, status), 4},
        {offsetof(KeyIdentity, id), 16},
        {offsetof(KeyIdentity, familyCode), 29},
        {offsetof(KeyIdentity, crc), 32},
    };
    // A mismatch prints no field name, but the expected offsets all differ, so the number printed
    // tells which field moved.
    for (const Field& field : fields) EXPECT_EQ(field.offset, field.expected);
    EXPECT_EQ(sizeof(DeviceListEntry), 944u);
    EXPECT_EQ(sizeof(KeyIdentity), 36u);
}

TEST_F(CppWrapperTest, RoundTrip) {
    tdSimReader* sim = nullptr;
    const int32_t id = ScannedReader(&sim, "23", 4242);
    const tallidor::ReaderInfo info = tallidor::FindReader(id);
    EXPECT_EQ(info.vendorId, 0x04D8);
    EXPECT_EQ(info.productString, "Tallidor Reader");
    {
        tallidor::Connection reader(id);
        EXPECT_EQ(tallidor::FindReader(id).connectionState, TD_STATE_OPEN);
        EXPECT_EQ(reader.Key(), (tallidor::KeyIdentity{true, "KEY_PRESENT", kKeyId, "23", kKeyCrc}));
        EXPECT_EQ(reader.KeyGeometry(), (tallidor::Geometry{32, 16}));

        // 16 pages of 32 bytes are 512 bytes, the whole key as KeyGeometry gave it. KeyMemory
        // looks at the simulator directly, so Write is checked without relying on the wrapper's
        // own reads.
        const std::vector<uint8_t> data = Pattern(16 * 32, 7);
        reader.Write(data);
        EXPECT_EQ(KeyMemory(sim), data);
        // Page 3 is bytes 96 to 127 of the pattern, from 3 * 32 up to but not including 4 * 32.
        EXPECT_EQ(reader.ReadPage(3), std::vector<uint8_t>(data.begin() + 3 * 32, data.begin() + 4 * 32));
        EXPECT_EQ(reader.ReadAll(), data);

        // Declared outside the watch's scope: the callback holds a reference to it, and the events
        // are looked at after the watch is gone.
        Events events;
        {
            tallidor::EventWatch watch(reader, [&](const tallidor::KeyEvent& event) { events.Add(event); });
            EXPECT_EQ(tdSimReaderEventMode(sim), 1);
            tdSimReaderRemoveKey(sim);
            // Fatal on failure, because the checks below take the first event with at(0).
            ASSERT_TRUE(events.WaitFor(1));
        }
        // The end of the scope destroyed the watch, which must have taken the reader out of event
        // mode; Key() below then works on the same connection.
        EXPECT_EQ(tdSimReaderEventMode(sim), 0);
        EXPECT_FALSE(events.All().at(0).Placed());
        EXPECT_EQ(events.All().at(0).deviceId, id);
        EXPECT_FALSE(reader.Key().present);
    }
    EXPECT_EQ(tallidor::FindReader(id).connectionState, TD_STATE_CLOSED);
}

TEST_F(CppWrapperTest, AMovedConnectionHandsItsReaderOnAndTheReplacedOneIsDisconnected) {
    tdSimReader* sim = nullptr;
    const int32_t first = ScannedReader(&sim, "23", 1);
    // sim now points to the second reader. The first stays plugged in and is followed by its
    // device ID alone.
    const int32_t second = ScannedReader(&sim, "14", 2);
    const auto state = [](int32_t id) { return tallidor::FindReader(id).connectionState; };
    {
        tallidor::Connection target(first);
        {
            tallidor::Connection source(second);
            // Assignment has two effects to check: the first reader is disconnected at once, not
            // when target dies, and the second passes over without being closed. A negative device
            // ID marks source as holding no reader.
            target = std::move(source);
            EXPECT_EQ(state(first), TD_STATE_CLOSED) << "the reader it replaced";
            EXPECT_EQ(state(second), TD_STATE_OPEN);
            EXPECT_EQ(target.DeviceId(), second);
            EXPECT_LT(source.DeviceId(), 0);
        }
        EXPECT_EQ(state(second), TD_STATE_OPEN) << "a moved-from connection leaves the reader alone";

        // The reference makes this a move of an object onto itself; an assignment that
        // disconnected its old reader first would lose the very one it is to keep.
        tallidor::Connection& same = target;
        target = std::move(same);
        EXPECT_EQ(state(second), TD_STATE_OPEN) << "moved onto itself";
        // Reads the key through the connection, which shows that it still works and is not just
        // listed as open.
        EXPECT_EQ(target.Key().familyCode, "14");

        // The optional lets the test destroy this connection at a chosen moment, with reset(),
        // while target lives on with the other reader.
        std::optional<tallidor::Connection> moved(std::move(target));
        EXPECT_EQ(moved->DeviceId(), second);
        target = tallidor::Connection(first);  // the moved-from connection has nothing to disconnect
        EXPECT_EQ(state(second), TD_STATE_OPEN);
        EXPECT_EQ(state(first), TD_STATE_OPEN);
        moved.reset();
        EXPECT_EQ(state(second), TD_STATE_CLOSED);
        EXPECT_EQ(state(first), TD_STATE_OPEN);
    }
    EXPECT_EQ(state(first), TD_STATE_CLOSED);
}

TEST_F(CppWrapperTest, ErrorCarriesCodeAndLibraryMessage) {
    tdSimReader* sim = nullptr;
    // nullptr leaves the reader without a key, which the page size request below depends on.
    const int32_t id = ScannedReader(&sim, nullptr);
    try {
        tallidor::Connection unknown(kUnknownId);
        FAIL() << "connected to an unknown reader";
    } catch (const tallidor::ConnectionStateError& error) {
        EXPECT_EQ(error.code(), TD_ERR_DEVICE_NOT_FOUND);
        EXPECT_EQ(error.message(), "Device not found");
        // The text is built from the C function's name, the library's message and the code in
        // brackets, here -11 for TD_ERR_DEVICE_NOT_FOUND.
        EXPECT_STREQ(error.what(), "tdUSBConnectToDevice: Device not found (-11)");
    }
    tallidor::Connection reader(id);
    try {
        reader.PageSize();
        FAIL() << "a page size with no key";
    } catch (const tallidor::KeyAccessError& error) {
        EXPECT_EQ(error.code(), TD_ERR_NO_KEY);
        EXPECT_EQ(error.message(), "No key on Tallidor");
    }
    // The cast passes the number 7 as a colour; LastError then shows the code behind the
    // exception.
    EXPECT_THROW(reader.SetLed(static_cast<tallidor::Led>(7)), tallidor::BadArgumentError);
    EXPECT_EQ(tallidor::LastError(), TD_ERR_ILLEGAL_COLOR);
}

TEST(CppWrapperErrors, EveryCodeThrowsItsFamily) {
    // Handlers are tried from top to bottom, so the general Error comes last and gets only the
    // codes that no family above it took.
    const auto family = [](int32_t code) -> std::string {
        try {
            tallidor::ThrowError(code);
        } catch (const tallidor::BadArgumentError&) {
            return "argument";
        } catch (const tallidor::ConnectionStateError&) {
            return "connection";
        } catch (const tallidor::KeyAccessError&) {
            return "key";
        } catch (const tallidor::DeviceError&) {
            return "device";
        } catch (const tallidor::TransferError&) {
            return "transfer";
        } catch (const tallidor::BusyError&) {
            return "busy";
        } catch (const tallidor::UnsupportedError&) {
            return "unsupported";
        } catch (const tallidor::Error& error) {
            // For a code the library has no text for, the message carries the number: -2 gives
            // "Unknown error code (-2)".
            EXPECT_EQ(error.message(), "Unknown error code (" + std::to_string(code) + ")");
            return "other";
        }
    };
    const std::pair<int32_t, const char*> cases[] = {
        {TD_ERR_BUFFER_TOO_SMALL, "argument"},
        {TD_ERR_NULL_POINTER, "argument"},
        {TD_ERR_NOT_CONNECTED, "connection"},
        {TD_ERR_EVENT_MODE, "connection"},
        {TD_ERR_NO_KEY, "key"},
        {TD_ERR_WRONG_KEY_TYPE, "key"},
        {TD_ERR_WRONG_PASSWORD, "device"},
        {TD_ERR_CORRUPT_DATA, "device"},
        {TD_ERR_TIMEOUT, "transfer"},
        {TD_ERR_BUSY, "busy"},
        {TD_ERR_NOT_IMPLEMENTED, "unsupported"},
        {-2, "other"},
    };
    for (const auto& [code, expected] : cases) EXPECT_EQ(family(code), expected) << code;
}

TEST_F(CppWrapperTest, ThrowingCallbackIsRethrownByStop) {
    tdSimReader* sim = nullptr;
    tallidor::Connection reader(ScannedReader(&sim));
    Events events;
    tallidor::EventWatch watch(reader, [&](const tallidor::KeyEvent& event) {
        events.Add(event);
        throw std::runtime_error("callback failed");
    });
    tdSimReaderRemoveKey(sim);
    tdSimReaderPlaceKey(sim, "14", kKeyId, kKeyCrc);
    ASSERT_TRUE(events.WaitFor(2));  // the watch went on after the first throw
    // Both callbacks threw, yet only one exception comes out: the first Stop() hands it over and
    // the second has nothing left to throw. Event mode must be off in spite of the throw.
    EXPECT_THROW(watch.Stop(), std::runtime_error);
    EXPECT_NO_THROW(watch.Stop());
    EXPECT_EQ(tdSimReaderEventMode(sim), 0);
}

TEST_F(CppWrapperTest, WatchStoppedFromItsOwnCallback) {
    tdSimReader* sim = nullptr;
    tallidor::Connection reader(ScannedReader(&sim));
    Events events;
    // Declared empty first, because the callback refers to this pointer and has to be written
    // before the watch exists.
    std::unique_ptr<tallidor::EventWatch> watch;
    watch = std::make_unique<tallidor::EventWatch>(reader, [&](const tallidor::KeyEvent& event) {
        watch.reset();  // returns at once: the thread ends after this callback
        // Added only after reset() has returned, so once WaitFor(1) succeeds the watch is already
        // gone and event mode can be checked without a race.
        events.Add(event);
    });
    // The key is removed only after the assignment above is complete, so the callback finds the
    // pointer set.
    tdSimReaderRemoveKey(sim);
    ASSERT_TRUE(events.WaitFor(1));
    EXPECT_EQ(tdSimReaderEventMode(sim), 0);
    EXPECT_FALSE(reader.Key().present);
}

TEST_F(CppWrapperTest, WatchEndsWhenTheReaderGoes) {
    tdSimReader* sim = nullptr;
    Events events;
    tallidor::Connection reader(ScannedReader(&sim));
    // The third argument is called when the watch ends by itself. Here unplugging the reader
    // causes that, and a later Stop() must still return quietly.
    tallidor::EventWatch watch(
        reader, [&](const tallidor::KeyEvent& event) { events.Add(event); }, [&] { events.End(); });
    tdSimUnplugReader(sim);
    ASSERT_TRUE(events.WaitForEnd());
    EXPECT_TRUE(watch.Ended());
    EXPECT_NO_THROW(watch.Stop());
}

TEST_F(CppWrapperTest, MonitorSeesReportsAndKeepsWhatItThrew) {
    tdSimReader* sim = nullptr;
    tallidor::Connection reader(ScannedReader(&sim));
    std::vector<std::string> sent;
    {
        // Sees traffic in both directions; isSent separates the requests, whose bytes 3 to 5 are
        // kept as text. No lock guards sent, so it is read only once the monitor's scope has
        // ended.
        tallidor::Monitor monitor(reader, [&](std::span<const uint8_t> report, bool isSent) {
            EXPECT_EQ(report.size(), 65u);
            if (isSent) sent.emplace_back(report.begin() + 3, report.begin() + 6);
        });
        reader.Key();
    }
    EXPECT_EQ(sent.at(0), "key");
    const size_t seen = sent.size();
    reader.Key();
    EXPECT_EQ(sent.size(), seen) << "the monitor must end with its object";

    // The exception must not come out of Key(), whose traffic sets it off; it is kept until
    // Stop().
    tallidor::Monitor failing(reader, [](std::span<const uint8_t>, bool) { throw std::logic_error("monitor"); });
    reader.Key();
    EXPECT_THROW(failing.Stop(), std::logic_error);
}

TEST_F(CppWrapperTest, ReaderSettingsMemoryAndBootloader) {
    tdSimReader* sim = nullptr;
    const int32_t id = ScannedReader(&sim, nullptr, 77);
    tdSimReaderSetFirmwareVersion(sim, "TD-FW 1.2.3 extra");
    {
        tallidor::Connection reader(id);
        reader.SetLed(tallidor::Led::Red);
        EXPECT_EQ(tdSimReaderLedState(sim), TD_LED_RED);
        reader.SetConfigMode(true);
        EXPECT_EQ(tdSimReaderConfigMode(sim), 1);
        reader.DeactivateTimeout();
        EXPECT_EQ(tdSimReaderTimeoutActive(sim), 0);
        // Only the first 11 characters of the text set above are given; " extra" is cut off.
        EXPECT_EQ(reader.FirmwareVersion(), "TD-FW 1.2.3");
        EXPECT_EQ(reader.SerialNumber(), "77");

        std::vector<uint8_t> image = Pattern(64, 3);
        image[32] = 0xD2;  // 1234, low byte first
        image[33] = 0x04;
        reader.WriteEeprom(image);
        const auto read = reader.ReadEeprom();
        EXPECT_EQ(std::vector<uint8_t>(read.begin(), read.end()), image);
        // The serial number now comes from the image just written: bytes 32 and 33 give 0x04 * 256
        // + 0xD2 = 1234 in place of 77.
        EXPECT_EQ(reader.SerialNumber(), "1234");
        try {
            reader.EraseEeprom("not the password");
            FAIL() << "erased with a wrong password";
        } catch (const tallidor::DeviceError& error) {
            EXPECT_EQ(error.code(), TD_ERR_WRONG_PASSWORD);
        }
    }

    // The first connection is closed by now. The reader is scanned again to get a device ID for it
    // in bootloader mode, and at(0) will do because it is the only one plugged in.
    tdSimReaderEnterBootloader(sim);
    tdSimReaderSetBootloaderVersion(sim, "1.4");
    tallidor::Connection bootloader(tallidor::Scan().at(0).deviceId);
    EXPECT_EQ(bootloader.BootloaderVersion(), "1.4");
    const std::vector<uint8_t> code = Pattern(16, 1);
    bootloader.EraseProgramMemory(0x000140);
    bootloader.WriteProgramMemory(0x000140, code);
    EXPECT_EQ(bootloader.ReadProgramMemory(0x000140, 16), code);
    // 1 << 24 is the first address that does not fit in three bytes; the highest that does is
    // 0xFFFFFF.
    EXPECT_THROW(bootloader.EraseProgramMemory(1u << 24), std::invalid_argument);
}

TEST(CppWrapperLibrary, VersionAndPath) {
    // A fixed text, to be changed together with the library's version.
    EXPECT_EQ(tallidor::LibraryVersion(), "2.3.7");
    // The path shows that the library loaded is the simulator's.
    EXPECT_NE(tallidor::LibraryPath().find("TallidorUSBSim"), std::string::npos);
}

}  // namespace
