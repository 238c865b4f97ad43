// quickstart: scans, connects to the first reader, prints the key's identity,
// reads page 0 and disconnects.
//
//   quickstart          a real reader (linked against TallidorUSB)
//   quickstart --sim    a virtual reader with a key on it; only when built with
//                       TALLIDOR_QUICKSTART_SIMULATOR and linked against TallidorUSBSim
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

#include "tallidor_usb.hpp"
#ifdef TALLIDOR_QUICKSTART_SIMULATOR
#include "tallidor_usb_sim.h"
#endif

int main(int argc, char** argv) {
#ifdef TALLIDOR_QUICKSTART_SIMULATOR
    if (argc > 1 && std::strcmp(argv[1], "--sim") == 0) {
        tdSimReaderPlaceKey(tdSimPlugReader(1001), "23", "0123456789AB", "5A");
    }
#else
    (void)argc;
    (void)argv;
#endif
    try {
        const std::vector<tallidor::ReaderInfo> readers = tallidor::Scan();
        std::printf("%zu reader(s)\n", readers.size());
        if (readers.empty()) return 1;

        tallidor::Connection reader(readers.front().deviceId);
        std::printf("reader %d, serial number %s\n", reader.DeviceId(), readers.front().serialNumber.c_str());
        const tallidor::KeyIdentity key = reader.Key();
        if (!key.present) {
            std::printf("no key\n");
            return 0;
        }
        std::printf("key %s family %s CRC %s\n", key.id.c_str(), key.familyCode.c_str(), key.crc.c_str());
        std::printf("page 0: ");
        for (const uint8_t byte : reader.ReadPage(0)) std::printf("%02X", byte);
        std::printf("\n");
    } catch (const tallidor::Error& error) {
        std::fprintf(stderr, "error %d: %s\n", error.code(), error.message().c_str());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "error: %s\n", error.what());
        return 1;
    }
    return 0;
}
