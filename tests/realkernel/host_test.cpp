// The host's side of the real-kernel run: the library over hidraw against a
// USB HID gadget on the dummy controller, with the reader model behind it.
// Runs inside the guest that run.sh boots; the guest's init sets it up and
// tells it where things are through the environment:
//   TD_GADGET_UDC_FILE  the reader gadget's UDC attribute in configfs
//   TD_GADGET_UDC       the controller it is bound to
//   TD_MODEL_COMMANDS   FIFO to the gadget program; TD_MODEL_ANSWERS its answers
//   TD_READER_SERIAL    the serial number the model was started with
// The tests run in the order written: the last ones unplug the reader.
//
// --user UID:GID   runs as that user and group, which the guest gives access
//                  to the reader's hidraw node as the package's udev rule does
// --count-readers  scans once and exits with the number of readers found
//                  (the second process of the exclusivity test)
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tallidor_usb.h"

namespace {

constexpr auto kSettleLimit = std::chrono::seconds(20);  // a guard against a hung guest, not a measure

std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// The reader's hidraw node can be opened for reading and writing by this
// process (the guest hands it out after it appears).
bool ReaderNodeReady() {
    bool ready = false;
    if (DIR* dir = ::opendir("/sys/class/hidraw")) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string usbDevice = std::string("/sys/class/hidraw/") + entry->d_name + "/device/../..";
            char product[8] = {};
            if (FILE* file = std::fopen((usbDevice + "/idProduct").c_str(), "r")) {
                ready = ready || (std::fgets(product, sizeof product, file) != nullptr &&
                                  std::strncmp(product, "fe2b", 4) == 0 &&
                                  ::access((std::string("/dev/") + entry->d_name).c_str(), R_OK | W_OK) == 0);
                std::fclose(file);
            }
        }
        ::closedir(dir);
    }
    return ready;
}

int HidrawNodeCount() {
    int count = 0;
    if (DIR* dir = ::opendir("/sys/class/hidraw")) {
        while (const dirent* entry = ::readdir(dir)) {
            count += std::strncmp(entry->d_name, "hidraw", 6) == 0;
        }
        ::closedir(dir);
    }
    return count;
}

// Waits until `done` holds, checking as the system changes; false after the guard.
template <typename Condition>
bool Eventually(Condition done) {
    const auto end = std::chrono::steady_clock::now() + kSettleLimit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One command to the gadget program and its answer.
std::string TellModel(const std::string& command) {
    static FILE* commands = std::fopen(Env("TD_MODEL_COMMANDS").c_str(), "w");
    static FILE* answers = std::fopen(Env("TD_MODEL_ANSWERS").c_str(), "r");
    if (commands == nullptr || answers == nullptr) {
        return "no model";
    }
    std::fprintf(commands, "%s\n", command.c_str());
    std::fflush(commands);
    char line[64] = {};
    if (std::fgets(line, sizeof line, answers) == nullptr) {
        return "no answer";
    }
    line[std::strcspn(line, "\n")] = 0;
    return line;
}

// Binding and unbinding the gadget is plugging and unplugging the reader.
bool SetUdc(const std::string& udc) {
    const int fd = ::open(Env("TD_GADGET_UDC_FILE").c_str(), O_WRONLY);
    if (fd < 0) {
        return false;
    }
    const std::string line = udc + "\n";
    const bool written = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    ::close(fd);
    return written;
}

void Unplug() {
    const int before = HidrawNodeCount();
    ASSERT_TRUE(SetUdc(""));
    ASSERT_TRUE(Eventually([&] { return HidrawNodeCount() == before - 1; }));
}

void Plug() {
    const int before = HidrawNodeCount();
    ASSERT_TRUE(SetUdc(Env("TD_GADGET_UDC")));
    ASSERT_TRUE(Eventually([&] { return HidrawNodeCount() == before + 1; }));
    ASSERT_TRUE(Eventually([] { return ::access("/dev/hidg0", F_OK) == 0; }));
    ASSERT_TRUE(Eventually(ReaderNodeReady));
}

DeviceListEntry OnlyReader() {
    DeviceListEntry entry{};
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 1);
    EXPECT_EQ(tdUSBGetDeviceListIndex(&entry, 0), TD_OK);
    return entry;
}

std::u16string ProductStringOf(const DeviceListEntry& entry) {
    std::u16string text;
    for (uint16_t unit : entry.productString) {
        if (unit == 0) {
            break;
        }
        text.push_back(static_cast<char16_t>(unit));
    }
    return text;
}

// What the event thread reported.
struct Events {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<KeyIdentity> keys;
    int ends = 0;
};
Events events;

void TD_CALL OnKey(int32_t, KeyIdentity* identity) {
    std::lock_guard lock(events.mutex);
    events.keys.push_back(*identity);
    events.changed.notify_all();
}

void TD_CALL OnEnd(int32_t) {
    std::lock_guard lock(events.mutex);
    ++events.ends;
    events.changed.notify_all();
}

template <typename Condition>
bool WaitForEvents(Condition done) {
    std::unique_lock lock(events.mutex);
    return events.changed.wait_for(lock, kSettleLimit, [&] { return done(events); });
}

void ClearEvents() {
    std::lock_guard lock(events.mutex);
    events.keys.clear();
    events.ends = 0;
}

// Another process's scan: the number of readers it could enter.
int ReadersSeenByAnotherProcess() {
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "td_realkernel_host", "--count-readers", static_cast<char*>(nullptr));
        _exit(100);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

class RealKernel : public ::testing::Test {
  protected:
    void SetUp() override {
        ClearEvents();
        ASSERT_TRUE(Eventually(ReaderNodeReady)) << "the reader's node is not there for this user";
        ASSERT_EQ(tdUSBScanDevices(), TD_OK);
        ASSERT_EQ(tdUSBGetNumberOfDevices(), 1) << "the reader is not there";
        id_ = OnlyReader().deviceId;
    }
    void TearDown() override { tdUSBDisconnectFromDevice(id_); }
    int32_t id_ = 0;
};

TEST_F(RealKernel, TheScanEntersTheReaderWithItsUsbTextsButNotTheOtherGadget) {
    EXPECT_NE(::geteuid(), 0u) << "the host side runs as a user who is not root";
    ASSERT_EQ(HidrawNodeCount(), 2) << "both gadgets should have a hidraw node";
    const DeviceListEntry entry = OnlyReader();
    EXPECT_EQ(entry.vendorId, 0x04D8);
    EXPECT_EQ(entry.productId, 0xFE2B);
    EXPECT_EQ(entry.versionNumber, 0x0210);
    EXPECT_EQ(entry.connectionState, TD_STATE_CLOSED);
    EXPECT_EQ(ProductStringOf(entry), u"Tallidor");
    EXPECT_STREQ(entry.serialNumber, Env("TD_READER_SERIAL").c_str());
    EXPECT_NE(entry.friendlyName[0], 0);
    // A second scan keeps the reader under its ID.
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    EXPECT_EQ(OnlyReader().deviceId, id_);
}

TEST_F(RealKernel, AConnectedReaderGivesItsSerialNumberKeyAndPages) {
    ASSERT_EQ(tdUSBConnectToDevice(id_), TD_OK);
    char serial[50] = {};
    ASSERT_EQ(tdUSBGetSerialNumber(id_, serial, sizeof serial), TD_OK);
    EXPECT_EQ(serial, Env("TD_READER_SERIAL"));

    ASSERT_EQ(TellModel("place 23 0000012345AB 7E"), "ok");
    KeyIdentity key{};
    ASSERT_EQ(tdUSBGetKeyID(id_, &key), TD_OK);
    EXPECT_EQ(key.keyPresent, 1);
    EXPECT_STREQ(key.familyCode, "23");
    EXPECT_STREQ(key.id, "0000012345AB");
    EXPECT_STREQ(key.crc, "7E");

    const int32_t pageSize = tdUSBGetKeyPageSize(id_);
    ASSERT_EQ(pageSize, 32);
    std::vector<uint8_t> page(static_cast<size_t>(pageSize));
    ASSERT_EQ(tdUSBReadPageFromKey(id_, 1, page.data(), pageSize), TD_OK);
    for (int32_t i = 0; i < pageSize; ++i) {
        EXPECT_EQ(page[static_cast<size_t>(i)], static_cast<uint8_t>(7 * (pageSize + i) + 1)) << "byte " << i;
    }
}

TEST_F(RealKernel, EventModeReportsKeysAndSwitchingItOffWakesTheWaitingRead) {
    ASSERT_EQ(TellModel("place 23 0000012345AB 7E"), "ok");
    ASSERT_EQ(tdUSBConnectToDevice(id_), TD_OK);
    ASSERT_EQ(tdUSBSetEventmode(id_, 1, 1, &OnKey, &OnEnd), TD_OK);

    ASSERT_EQ(TellModel("remove"), "ok");
    ASSERT_TRUE(WaitForEvents([](Events& e) { return e.keys.size() == 1; }));
    ASSERT_EQ(TellModel("place 14 00000000BEEF 3C"), "ok");
    ASSERT_TRUE(WaitForEvents([](Events& e) { return e.keys.size() == 2; }));
    {
        std::lock_guard lock(events.mutex);
        EXPECT_STREQ(events.keys[0].status, "KEY_REMOVED");
        EXPECT_STREQ(events.keys[1].status, "KEY_PRESENT");
        EXPECT_STREQ(events.keys[1].id, "00000000BEEF");
        EXPECT_STREQ(events.keys[1].familyCode, "14");
    }
    // The thread waits in a read that only the reader could end; switching
    // off must wake it.
    EXPECT_EQ(tdUSBSetEventmode(id_, 0, 0, nullptr, nullptr), TD_OK);
    KeyIdentity key{};
    EXPECT_EQ(tdUSBGetKeyID(id_, &key), TD_OK);
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.ends, 0);
}

TEST_F(RealKernel, AConnectionKeepsTheReaderFromAnotherProcess) {
    ASSERT_EQ(tdUSBConnectToDevice(id_), TD_OK);
    EXPECT_EQ(ReadersSeenByAnotherProcess(), 0);
    ASSERT_EQ(tdUSBDisconnectFromDevice(id_), TD_OK);
    EXPECT_EQ(ReadersSeenByAnotherProcess(), 1);
}

TEST_F(RealKernel, UnpluggingMakesTransfersFailAsUnpluggedAndTheNextScanDropsTheReader) {
    ASSERT_EQ(tdUSBConnectToDevice(id_), TD_OK);
    ASSERT_NO_FATAL_FAILURE(Unplug());
    // The write of the first exchange finds the reader gone, which loses
    // the connection; the next exchange finds it lost.
    EXPECT_EQ(tdUSBSetLED(id_, TD_LED_GREEN), TD_ERR_DEVICE_NOT_FOUND);
    DeviceListEntry entry{};
    ASSERT_EQ(tdUSBGetDevice(id_, &entry), TD_OK);
    EXPECT_EQ(entry.connectionState, TD_STATE_LOST);
    KeyIdentity key{};
    EXPECT_EQ(tdUSBGetKeyID(id_, &key), TD_ERR_NOT_CONNECTED);
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    EXPECT_EQ(tdUSBGetNumberOfDevices(), 0);

    ASSERT_NO_FATAL_FAILURE(Plug());
    ASSERT_EQ(tdUSBScanDevices(), TD_OK);
    ASSERT_EQ(tdUSBGetNumberOfDevices(), 1);
    const int32_t again = OnlyReader().deviceId;
    ASSERT_EQ(tdUSBConnectToDevice(again), TD_OK);
    EXPECT_EQ(tdUSBGetKeyID(again, &key), TD_OK);
    EXPECT_EQ(tdUSBDisconnectFromDevice(again), TD_OK);
}

TEST_F(RealKernel, UnpluggingAWatchedReaderEndsTheWatchOnceAndRemovesTheReader) {
    ASSERT_EQ(tdUSBConnectToDevice(id_), TD_OK);
    ASSERT_EQ(tdUSBSetEventmode(id_, 1, 1, &OnKey, &OnEnd), TD_OK);
    ASSERT_NO_FATAL_FAILURE(Unplug());
    ASSERT_TRUE(WaitForEvents([](Events& e) { return e.ends > 0; }));
    EXPECT_TRUE(Eventually([] { return tdUSBGetNumberOfDevices() == 0; }));
    std::lock_guard lock(events.mutex);
    EXPECT_EQ(events.ends, 1);
}

}  // namespace

// Becomes UID:GID for good, with GID as its only group.
bool BecomeUser(const char* userAndGroup) {
    unsigned uid = 0, gid = 0;
    if (std::sscanf(userAndGroup, "%u:%u", &uid, &gid) != 2) {
        return false;
    }
    const gid_t group = gid;
    return ::setgroups(1, &group) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::getuid() == uid;
}

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--count-readers") == 0) {
            tdUSBScanDevices();
            return tdUSBGetNumberOfDevices();
        }
        if (std::strcmp(argv[i], "--user") == 0 && i + 1 < argc && !BecomeUser(argv[++i])) {
            std::fprintf(stderr, "cannot become %s\n", argv[i]);
            return 2;
        }
    }
    return RUN_ALL_TESTS();
}
