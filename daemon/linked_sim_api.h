// tdusb's table of the simulator's functions, filled with the functions
// linked into the program instead of ones found in a loaded library: so that
// tdusb's --sim setup serves tallidord-sim (and its tests) as it is.
#pragma once

#include "library_loader.h"
#include "tallidor_usb_sim.h"

namespace tallidord {

inline tdusb::SimApi LinkedSimApi() {
    tdusb::SimApi api;
    api.setTimeDivisor.function = &tdSimSetTimeDivisor;
    api.plugReader.function = &tdSimPlugReader;
    api.unplugReader.function = &tdSimUnplugReader;
    api.releaseReader.function = &tdSimReleaseReader;
    api.placeKey.function = &tdSimReaderPlaceKey;
    api.removeKey.function = &tdSimReaderRemoveKey;
    api.getKeyMemory.function = &tdSimReaderGetKeyMemory;
    api.setKeyMemory.function = &tdSimReaderSetKeyMemory;
    api.enterBootloader.function = &tdSimReaderEnterBootloader;
    api.getProgramMemory.function = &tdSimReaderGetProgramMemory;
    api.setFault.function = &tdSimReaderSetFault;
    return api;
}

}  // namespace tallidord
