// Uses the installed C++ wrapper with the simulator: a virtual reader
// arrives and goes between two polls of tallidor::ReaderChanges.
#include <tallidor_usb.hpp>
#include <tallidor_usb_sim.h>

#include <cstdio>

int main() {
    try {
        std::printf("library: %s\n", tallidor::LibraryPath().c_str());
        tallidor::ReaderChanges changes;
        tdSimReader* reader = tdSimPlugReader(4711);
        for (const tallidor::ReaderChange& change : changes.Poll()) {
            std::printf("arrived: %s\n", change.reader.serialNumber.c_str());
        }
        tdSimReleaseReader(reader);
        for (const tallidor::ReaderChange& change : changes.Poll()) {
            std::printf("%s: %s\n", change.arrived ? "arrived" : "departed", change.reader.serialNumber.c_str());
        }
    } catch (const tallidor::Error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
