// Wall time of every exported function on readers with full-speed USB
// timing, beside its floor: the frames its exchange needs times the frame
// time, plus the waits the operation prescribes.
#include <thread>

#include "bench_support.h"
#include "platform/device_io.h"

namespace bench {
namespace {

constexpr int32_t kFrameUs = TD_SIM_FULL_SPEED_FRAME_US;
constexpr int32_t kReaderSerial = 101;
constexpr int32_t kBootloaderSerial = 0;  // a reader in its bootloader gives no serial number

// One row of the table. RunFloorBench calls setUp once, then before, run and after for each
// iteration, then tearDown once; only run is timed.
struct Case {
    std::string name;
    int frames;     // reports the exchange needs, one frame each
    double waitMs;  // waits the operation prescribes
    int iterations;
    std::function<int32_t()> run;
    // Some functions return a figure instead of a status, such as 32 for the page size or 16 for
    // the number of pages, and those cases name it here.
    int32_t expected = TD_OK;
    std::function<void()> before = {};    // untimed, before each iteration
    std::function<void()> after = {};     // untimed, after each iteration
    std::function<void()> setUp = {};     // untimed, once before the first iteration
    std::function<void()> tearDown = {};  // untimed, once after the last
};

// Empty callbacks, so that what they do adds nothing to the times.
void TD_CALL NoKeyEvent(int32_t, KeyIdentity*) {}
void TD_CALL NoEnd(int32_t) {}
void TD_CALL NoMonitor(const uint8_t*, int32_t, int32_t) {}

// The readers the cases work on.
struct Bench {
    tdSimReader* reader = nullptr;
    int32_t id = -1;
    tdSimReader* loader = nullptr;
    // Overwritten at each return to the bootloader, so cases must read it when they run and not
    // keep a copy.
    int32_t loaderId = -1;
    // Plugged and released within each iteration of the case that scans for one new reader;
    // outside it the pointer must not be used.
    tdSimReader* newcomer = nullptr;
    // Open only from before to after of the case that writes the reset frame directly.
    td::platform::Device* direct = nullptr;  // the second reader opened without the library

    // The reader whose reports a case counts.
    tdSimDevice* DeviceOf(const std::string& name) const {
        // The beginning of the name chooses the device, so renaming a case can make it count the
        // reports of another reader. The answer for the new reader is right only after the case's
        // before has plugged it.
        if (name.rfind("bl:", 0) == 0) return tdSimReaderDevice(loader);
        if (name.rfind("tdUSBScanDevices (one new", 0) == 0) return tdSimReaderDevice(newcomer);
        return tdSimReaderDevice(reader);
    }

    // The second reader back in its bootloader, found and connected again.
    void ReenterBootloader() {
        tdSimReaderEnterBootloader(loader);
        // The scan has to follow the change so that the library takes notice of it before the
        // reader is looked up again. The reader is then found by serial number 0, not by the 102
        // it was plugged with.
        tdUSBScanDevices();
        loaderId = ScanAndConnect(kBootloaderSerial);
    }
};

std::vector<Case> Cases(Bench& b) {
    // The buffers are static because the cases run after this function has returned and still
    // write to them. All cases share them, so no case may count on what another left there.
    static const uint8_t kAddress[3] = {0x40, 0x00, 0x00};
    static uint8_t page[64], image[64], programData[16], programRead[61];
    static char text[256];
    static DeviceListEntry entries[4];
    static KeyIdentity identity;
    // 16 pages of 32 bytes, 512 in all; the one-page case writes just the first 32.
    static std::vector<uint8_t> pages(16 * 32, 0x5A);
    // References to the members of b, not copies: a lambda sees the id of the moment it runs, as
    // loaderId changes between iterations. Hence b must outlive the returned cases.
    const int32_t& id = b.id;
    const int32_t& bl = b.loaderId;
    // Run before each iteration of the EEPROM cases. The write case then writes back what is
    // already there, and the delete case has the contents to restore afterwards.
    auto readEeprom = [&b] { tdSimReaderGetEeprom(b.reader, image); };
    auto restoreEeprom = [&b] { tdSimReaderSetEeprom(b.reader, image); };
    // An exchange on a watched reader: its event thread reads the replies.
    auto watch = [&] { Expect(tdUSBSetEventmode(id, 1, 1, NoKeyEvent, NoEnd), TD_OK, "event mode on"); };
    // Run as tearDown, so that the cases after a watched one work without the event thread again.
    auto unwatch = [&] { Expect(tdUSBSetEventmode(id, 0, 0, nullptr, nullptr), TD_OK, "event mode off"); };
    return {
        // Operations that talk to the reader.
        {"tdUSBGetKeyID", 2, 0, 50, [&] { return tdUSBGetKeyID(id, &identity); }},
        {"tdUSBGetKeyPageSize", 2, 0, 50, [&] { return tdUSBGetKeyPageSize(id); }, 32},
        {"tdUSBGetNrOfPages", 2, 0, 50, [&] { return tdUSBGetNrOfPages(id); }, 16},
        {"tdUSBReadPageFromKey", 9, 100, 10, [&] { return tdUSBReadPageFromKey(id, 5, page, 64); }},
        {"tdUSBWritePagesToKey (1 page)", 11, 0, 20, [&] { return tdUSBWritePagesToKey(id, 1, pages.data(), 32); }},
        {"tdUSBWritePagesToKey (16 pages)", 56, 0, 10,
         [&] { return tdUSBWritePagesToKey(id, 16, pages.data(), int32_t(pages.size())); }},
        {"tdUSBSetEventmode (on, thread)",
         2,
         1000,
         3,
         [&] { return tdUSBSetEventmode(id, 1, 1, NoKeyEvent, NoEnd); },
         TD_OK,
         {},
         [&] { tdUSBSetEventmode(id, 0, 0, nullptr, nullptr); }},
        {"tdUSBSetEventmode (off, thread running)", 2, 0, 10,
         [&] { return tdUSBSetEventmode(id, 0, 0, nullptr, nullptr); }, TD_OK,
         [&] { tdUSBSetEventmode(id, 1, 1, NoKeyEvent, NoEnd); }},
        {"tdUSBSetLED", 1, 0, 50, [&] { return tdUSBSetLED(id, TD_LED_GREEN); }},
        {"tdUSBSetSettingmode", 2, 0, 50, [&] { return tdUSBSetSettingmode(id, 1); }},
        {"tdUSBDeactivateTimeout", 2, 0, 50, [&] { return tdUSBDeactivateTimeout(id); }},
        {"tdUSBGetFirmwareVersion", 2, 0, 50, [&] { return tdUSBGetFirmwareVersion(id, text, 64); }},
        {"tdUSBGetSerialNumber", 4, 0, 50, [&] { return tdUSBGetSerialNumber(id, text, 64); }},
        {"tdUSBGetKeyID (event thread running)",
         2,
         0,
         50,
         [&] { return tdUSBGetKeyID(id, &identity); },
         TD_OK,
         {},
         {},
         watch,
         unwatch},
        {"tdUSBGetFirmwareVersion (event thread running)",
         2,
         0,
         50,
         [&] { return tdUSBGetFirmwareVersion(id, text, 64); },
         TD_OK,
         {},
         {},
         watch,
         unwatch},
        {"tdUSBReadDataFromEEPROM", 4, 500, 5, [&] { return tdUSBReadDataFromEEPROM(id, page, 64); }},
        {"tdUSBWriteDataToEEPROM", 8, 0, 20, [&] { return tdUSBWriteDataToEEPROM(id, image, 64); }, TD_OK, readEeprom},
        {"tdUSBDeleteEEPROM", 4, 1000, 3, [&] { return tdUSBDeleteEEPROM(id, "tdsim-erase"); }, TD_OK, readEeprom,
         restoreEeprom},
        {"tdUSBScanDevices (one new reader)", 6, 0, 10, [] { return tdUSBScanDevices(); }, TD_OK,
         [&b] { b.newcomer = tdSimPlugReader(4242); },
         [&b] {
             // Releasing and scanning again makes the reader new to the next iteration. It also
             // keeps the number of devices at the 2 that the later tdUSBGetNumberOfDevices case
             // expects.
             tdSimReleaseReader(b.newcomer);
             tdUSBScanDevices();
         }},
        {"bl:tdUSBReadBootLoaderVersion", 2, 0, 50, [&] { return tdUSBReadBootLoaderVersion(bl, text, 16); }},
        {"bl:tdUSBSetSoftwareUpdateFlag", 2, 0, 50, [&] { return tdUSBSetSoftwareUpdateFlag(bl); }},
        {"bl:tdUSBDeleteProgramMemory", 2, 0, 50, [&] { return tdUSBDeleteProgramMemory(bl, kAddress); }},
        {"bl:tdUSBWriteDataToProgramMemory", 2, 0, 50,
         [&] { return tdUSBWriteDataToProgramMemory(bl, kAddress, programData, 16); }},
        {"bl:tdUSBReadDataFromProgramMemory", 2, 0, 50,
         [&] { return tdUSBReadDataFromProgramMemory(bl, kAddress, programRead, 61); }},
        {"bl:tdUSBResetTallidor",
         1,
         0,
         20,
         [&] { return tdUSBResetTallidor(bl); },
         TD_OK,
         {},
         [&b] {
             std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the reset re-enumerates
             b.ReenterBootloader();
         }},
        // The same reset frame written on the platform layer, without the
        // library: the time the bus and the reader model take for it.
        {"bl:reset frame, written directly (no library)", 1, 0, 20,
         [&b] {
             // Byte 0 is the report number, then come a 1, the length of what follows (1) and the
             // command; the remaining bytes are zero.
             const uint8_t frame[65] = {0, 1, 1, TD_BL_RESET};
             const auto io = td::platform::WriteReport(b.direct, frame, sizeof frame, 1000);
             return io == td::platform::IoResult::Done ? TD_OK : -1;
         },
         TD_OK,
         [&b] {
             // The library gives up the reader before it is opened directly. Both steps happen in
             // before and so stay out of the measured time.
             tdUSBDisconnectFromDevice(b.loaderId);
             b.direct = td::platform::OpenDevice(tdSimDevicePath(tdSimReaderDevice(b.loader)),
                                                 td::platform::Access::ReadWrite);
             // -1 differs from TD_OK, so a failed open is reported through the same check as a
             // failed call.
             if (b.direct == nullptr) Expect(-1, TD_OK, "opening the reader directly");
         },
         [&b] {
             // The handle is closed before the reader comes back in its bootloader; the next
             // iteration opens a new one.
             td::platform::CloseDevice(b.direct);
             std::this_thread::sleep_for(std::chrono::milliseconds(5));
             b.ReenterBootloader();
         }},
        // Operations without device I/O.
        {"tdUSBConnectToDevice", 0, 0, 50, [&] { return tdUSBConnectToDevice(id); }, TD_OK,
         [&] { tdUSBDisconnectFromDevice(id); }},
        {"tdUSBDisconnectFromDevice",
         0,
         0,
         50,
         [&] { return tdUSBDisconnectFromDevice(id); },
         TD_OK,
         {},
         [&] { tdUSBConnectToDevice(id); }},
        {"tdUSBScanDevices (two known readers)", 0, 0, 50, [] { return tdUSBScanDevices(); }},
        {"tdUSBGetNumberOfDevices", 0, 0, 50, [] { return tdUSBGetNumberOfDevices(); }, 2},
        {"tdUSBGetDeviceList", 0, 0, 50, [] { return tdUSBGetDeviceList(entries, 4); }},
        {"tdUSBGetDeviceListIndex", 0, 0, 50, [] { return tdUSBGetDeviceListIndex(entries, 0); }},
        {"tdUSBGetDevice", 0, 0, 50, [&] { return tdUSBGetDevice(id, entries); }},
        {"tdUSBDoesDeviceExist", 0, 0, 50, [&] { return tdUSBDoesDeviceExist(id); }},
        {"tdUSBGetFreeDeviceID", 0, 0, 50, [] { return tdUSBGetFreeDeviceID() >= 0 ? TD_OK : -1; }},
        {"tdUSBEnableMonitoring", 0, 0, 50, [&] { return tdUSBEnableMonitoring(id, NoMonitor); }},
        {"tdUSBDisableMonitoring", 0, 0, 50, [&] { return tdUSBDisableMonitoring(id); }},
        {"tdUSBSetDebugMode", 0, 0, 50, [&] { return tdUSBSetDebugMode(id, 0); }},
        {"tdUSBGetLastError", 0, 0, 50, [] { return tdUSBGetLastError() <= 0 ? TD_OK : -1; }},
        {"tdUSBGetErrorString", 0, 0, 50, [] { return tdUSBGetErrorString(-16, text, 100); }},
        {"tdUSBGetLibraryVersion", 0, 0, 50, [] { return tdUSBGetLibraryVersion(text, 64); }},
        {"tdUSBGetLibraryPath", 0, 0, 50, [] { return tdUSBGetLibraryPath(text, 256); }},
        {"tdUSBSetSerialisation", 0, 0, 50, [] { return tdUSBSetSerialisation(0); }, TD_ERR_NOT_IMPLEMENTED},
        {"tdUSBResetSerialisation", 0, 0, 50, [] { return tdUSBResetSerialisation(0); }, TD_ERR_NOT_IMPLEMENTED},
        {"tdUSBWriteRawData", 0, 0, 50, [] { return tdUSBWriteRawData(0, 0, 0); }, TD_ERR_NOT_IMPLEMENTED},
    };
}

}  // namespace

void RunFloorBench() {
    // The floors count the prescribed waits in full (1000 ms for switching event mode on), so the
    // waits must run undivided here.
    tdSimSetTimeDivisor(1);
    tdSimSetFrameTime(nullptr, kFrameUs);  // every device plugged from now on
    Bench b;
    b.reader = tdSimPlugReader(kReaderSerial);
    // The key and page cases need a key on the reader.
    tdSimReaderPlaceKey(b.reader, "23", "0000012345AB", "7E");
    // An ordinary reader at first; ReenterBootloader below puts it in its bootloader before the
    // cases are made.
    b.loader = tdSimPlugReader(102);
    b.id = ScanAndConnect(kReaderSerial);
    b.ReenterBootloader();

    std::printf("\n## Wall time against the USB floor (frame %d us)\n\n", kFrameUs);
    PrintHeader({"operation", "reports", "floor ms", "wall ms (median)", "ratio"});
    // The cases run in table order on the same two readers, so each has to leave them connected
    // and as it found them. The disconnect case, for example, connects again in its after.
    for (Case& c : Cases(b)) {
        // The table shows the name without its prefix; DeviceOf still needs the full one.
        const std::string name = c.name.rfind("bl:", 0) == 0 ? c.name.substr(3) : c.name;
        std::vector<double> walls;
        int reports = 0;
        if (c.setUp) c.setUp();
        for (int i = 0; i < c.iterations; ++i) {
            if (c.before) c.before();
            tdSimDevice* device = b.DeviceOf(c.name);
            // Comes after before, so that the reports of the preparation stay out of the count,
            // which is compared with the frames of a single run.
            tdSimSetReportTrigger(device, 0, TD_SIM_TRIGGER_NONE);
            const auto start = WallClock::now();
            const int32_t code = c.run();
            // The time is taken first, so that neither the count nor the check is part of it.
            walls.push_back(SecondsSince(start) * 1000.0);
            // Read ahead of after, which may send reports of its own or release the device. Each
            // iteration overwrites the figure, so the table shows the count of the last one.
            reports = tdSimReportCount(device);
            Expect(code, c.expected, name.c_str());
            if (c.after) c.after();
        }
        if (c.tearDown) c.tearDown();
        // With a frame of 1000 us, for example, tdUSBReadPageFromKey has a floor of 9 * 1000 /
        // 1000.0 + 100 = 109 ms.
        const double floorMs = c.frames * kFrameUs / 1000.0 + c.waitMs;
        const double wall = Median(walls);
        // A differing count is shown beside the expected one: 3 reports where the case says 2
        // print as "3 (floor counts 2)".
        const std::string counted =
            std::to_string(reports) + (reports == c.frames ? "" : " (floor counts " + std::to_string(c.frames) + ")");
        // A floor of 0 means no device I/O. Such a row gives its time in microseconds (0.0012 ms
        // prints as 1.20 us) and a dash for the ratio, which would divide by zero.
        PrintRow({"`" + name + "`", counted, floorMs > 0 ? Fixed(floorMs, 1) : "0 (no I/O)",
                  floorMs > 0 ? Fixed(wall, 3) : Fixed(wall * 1000.0, 2) + " us",
                  floorMs > 0 ? Fixed(wall / floorMs, 3) : "-"});
    }
    tdSimReleaseReader(b.reader);
    tdSimReleaseReader(b.loader);
    // The scan lets the library notice that both readers are gone, and the frame time goes back to
    // 0 so that later sections do not start with this one's.
    tdUSBScanDevices();
    tdSimSetFrameTime(nullptr, 0);
}

}  // namespace bench
