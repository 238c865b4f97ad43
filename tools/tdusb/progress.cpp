/*
 * Draws the bar by rewriting one terminal line with a carriage return; `visible`, settled at
 * construction, decides whether the functions print, while the count is kept either way.
 */
#include "progress.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "terminal.h"

namespace tdusb {
namespace {

constexpr int kBarWidth = 32;
constexpr auto kRedrawInterval = std::chrono::milliseconds(50);

void Draw(Progress& progress) {
    // 5 of 20 steps fill 5 * 32 / 20 = 8 cells; a total of zero shows a full bar.
    const int filled = progress.total > 0 ? progress.done * kBarWidth / progress.total : kBarWidth;
    fmt::print(stderr, "\r{:<14} [{:<{}}] {}/{}", progress.label, std::string(static_cast<size_t>(filled), '#'),
               kBarWidth, progress.done, progress.total);
    std::fflush(stderr);
    progress.lastDrawn = std::chrono::steady_clock::now();
}

}  // namespace

Progress::Progress(std::string label, int total, bool allowed)
    : label(std::move(label)), total(total), visible(allowed && StandardErrorIsTerminal()) {
    if (visible) Draw(*this);
}

Progress::~Progress() {
    if (visible) fmt::print(stderr, "\n");
}

void AdvanceProgress(Progress& progress, int steps) {
    progress.done = std::min(progress.total, progress.done + steps);
    if (!progress.visible) return;
    // Redraws are limited to one per interval, but the last step is drawn regardless.
    if (progress.done == progress.total || std::chrono::steady_clock::now() - progress.lastDrawn >= kRedrawInterval) {
        Draw(progress);
    }
}

void RelabelProgress(Progress& progress, std::string label) {
    progress.label = std::move(label);
    if (progress.visible) Draw(progress);
}

void FinishProgress(Progress& progress) {
    if (!progress.visible) return;
    Draw(progress);
    fmt::print(stderr, "\n");
    // Keeps the destructor from ending the line a second time.
    progress.visible = false;
}

}  // namespace tdusb
