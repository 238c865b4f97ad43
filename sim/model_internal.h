// Pieces shared by the reader model's own files: the model's full state,
// replies before framing, and the two interpreters (text firmware and
// bootloader) that turn a command into replies.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "reader_model.h"

namespace td::sim {

using Report = std::array<uint8_t, kReportLength>;

// One text the reader sends, in as many reports as it needs.
struct ReplyText {
    std::string text;
    bool hex = false;  // page or EEPROM text, the target of the garbage fault
};
using Replies = std::vector<ReplyText>;

// The step a multi-step command waits in: it takes the next text.
struct Dialogue;
using DialogueStep = std::function<Replies(ReaderState&, Dialogue&, const std::string& text)>;
struct Dialogue {
    DialogueStep step;          // empty: no dialogue is waiting
    bool takesAnyText = false;  // false: a command name ends the dialogue and runs instead
};

struct ReaderModel {
    ReaderPort port;
    std::mutex lock;  // guards everything below
    ReaderState state;
    std::string pendingText;  // a text command whose last report has not come yet
    Dialogue dialogue;

    // Late replies, by the time they are due; sent by `worker`.
    std::multimap<std::chrono::steady_clock::time_point, std::vector<Report>> late;
    std::condition_variable lateChanged;
    std::thread worker;
    bool stopping = false;
};

// Runs one complete text of the ordinary firmware, dialogue steps included.
Replies RunTextCommand(ReaderState& state, Dialogue& dialogue, const std::string& text);

// The reply to "key", also sent unasked in event mode.
std::string KeyReplyText(const ReaderState& state);

// Runs one bootloader frame; no answer for the reset and for unknown
// commands. The reset leaves the bootloader (state.inBootloader false).
std::optional<Report> RunBootloaderFrame(ReaderState& state, const Report& request);

// The answer to a refused frame: the echo with payload length 0.
Report EmptyFrameAnswer(uint8_t command);

}  // namespace td::sim
