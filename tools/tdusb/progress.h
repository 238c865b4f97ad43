// A progress bar on standard error for work that takes a while (reading a
// large key, flashing firmware). Drawn only on a terminal.
#pragma once

#include <chrono>
#include <string>

namespace tdusb {

// `allowed` is false when something else writes to standard error (--trace).
// A bar that is left by an error ends its line, so the message starts on a
// line of its own.
struct Progress {
    Progress(std::string label, int total, bool allowed);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    std::string label;
    int total = 0;
    int done = 0;
    bool visible = false;
    std::chrono::steady_clock::time_point lastDrawn{};
};

void AdvanceProgress(Progress& progress, int steps = 1);
void RelabelProgress(Progress& progress, std::string label);
// Draws the last state and ends the line.
void FinishProgress(Progress& progress);

}  // namespace tdusb
