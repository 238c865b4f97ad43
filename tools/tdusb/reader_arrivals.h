// When readers may have come or gone, for `watch --wait`: on Linux a hidraw
// node created, removed or changed in /dev (seen with inotify; its rights
// change when udev has set them up); on Windows, and where inotify cannot
// watch /dev, once a second.
#pragma once

#include <chrono>
#include <string>

namespace tdusb {

class ReaderArrivals {
  public:
    // `deviceFolder`: where the system makes its device nodes (Linux).
    explicit ReaderArrivals(const std::string& deviceFolder = "/dev");
    ~ReaderArrivals();
    ReaderArrivals(const ReaderArrivals&) = delete;
    ReaderArrivals& operator=(const ReaderArrivals&) = delete;

    // True when a scan may find readers that the last one did not. Does not
    // block.
    bool Changed();

  private:
    int watch_ = -1;  // the inotify descriptor, or -1: once a second
    std::chrono::steady_clock::time_point nextTime_;
};

}  // namespace tdusb
