// The reader model's frame: reassembly and logging of output reports,
// faults, framing of replies into input reports, late replies.
#include <algorithm>
#include <cstdio>

#include "model_internal.h"

namespace td::sim {
namespace {

// Carries reports between the host and the two interpreters. HandleOutputReport takes the lock,
// logs the report and passes it on by mode: text is collected until its last report, while a
// bootloader frame is complete in one. Either way the command is logged, a matching fault is
// taken, the interpreter runs unless the fault refuses the command, and Deliver sends the answer,
// queues it or drops it. Queued answers are sent by a worker thread under the same lock.
// Re-enumeration is signalled after the lock is released.
constexpr size_t kCharsPerReport = kReportLength - 3;
constexpr size_t kCharsPerSplitReport = 7;
constexpr char kGarbageChar = 'G';

std::string FrameLogText(uint8_t command) {
    // Room for '#', two digits and the terminator; command 0x03 becomes "#03", the form a fault's
    // trigger must have to match it.
    char text[4];
    std::snprintf(text, sizeof text, "#%02X", command);
    return text;
}

// The fault for this command, one use of it taken. An exact trigger wins
// over "*".
std::optional<Fault> TakeFault(ReaderState& state, const std::string& command) {
    auto match = std::find_if(state.faults.begin(), state.faults.end(),
                              [&](const Fault& fault) { return fault.trigger == command; });
    if (match == state.faults.end()) {
        match = std::find_if(state.faults.begin(), state.faults.end(),
                             [](const Fault& fault) { return fault.trigger == "*"; });
    }
    if (match == state.faults.end()) {
        return std::nullopt;
    }
    // Copied first, because the erase below invalidates match.
    Fault taken = *match;
    // A fault with times 2 drops to 1 on its first use and is erased on its second. A negative
    // count is never used up.
    if (match->times > 0 && --match->times == 0) {
        state.faults.erase(match);
    }
    return taken;
}

std::vector<Report> FrameReplies(const Replies& replies, int32_t style) {
    const size_t perReport = (style & kStyleSplit) ? kCharsPerSplitReport : kCharsPerReport;
    std::vector<Report> reports;
    for (const ReplyText& reply : replies) {
        // Rounds up: 20 characters at 7 per report make 3 reports, with countdown 3, 2, 1 and
        // lengths 7, 7, 6. An empty text makes none.
        const size_t count = (reply.text.size() + perReport - 1) / perReport;
        for (size_t index = 0; index < count; ++index) {
            Report report{};
            const size_t offset = index * perReport;
            const size_t chars = std::min(perReport, reply.text.size() - offset);
            report[1] = static_cast<uint8_t>(count - index);
            report[2] = static_cast<uint8_t>(chars);
            std::copy_n(reply.text.begin() + static_cast<std::ptrdiff_t>(offset), chars, report.begin() + 3);
            reports.push_back(report);
        }
    }
    return reports;
}

// Keeps the first half of the reply's characters, counted over all its texts.
void CutShort(Replies& replies) {
    size_t total = 0;
    for (const ReplyText& reply : replies) {
        total += reply.text.size();
    }
    // For texts of 3 and 20 characters keep is 11: the first stays whole and the second keeps 8. A
    // text cut to nothing sends no report, and framing comes later, so the countdown fits what is
    // left.
    size_t keep = total / 2;
    for (ReplyText& reply : replies) {
        const size_t kept = std::min(keep, reply.text.size());
        reply.text.resize(kept);
        keep -= kept;
    }
}

void Garble(Replies& replies) {
    for (ReplyText& reply : replies) {
        if (reply.hex && !reply.text.empty()) {
            // 'G' is no hex digit, so a single character spoils the text while its length stays
            // right. Texts not marked hex are left alone.
            reply.text[reply.text.size() / 2] = kGarbageChar;
        }
    }
}

// The other kinds leave text unchanged: NoAnswer and Late take effect in Deliver, while WrongEcho
// and WrongLength matter to bootloader answers only.
void ChangeReplies(Replies& replies, const std::optional<Fault>& fault) {
    if (!fault) {
        return;
    }
    if (fault->kind == FaultKind::CutShort) {
        CutShort(replies);
    } else if (fault->kind == FaultKind::Garbage) {
        Garble(replies);
    }
}

void ChangeFrameAnswer(Report& answer, const std::optional<Fault>& fault) {
    if (!fault) {
        return;
    }
    const size_t length = answer[2];
    switch (fault->kind) {
        case FaultKind::CutShort:
            // The payload starts at byte 3 with the echo. For length 5, bytes 6 and 7 are zeroed
            // and the length becomes 3; a length of 1 loses nothing.
            std::fill(answer.begin() + 3 + static_cast<std::ptrdiff_t>(length - length / 2),
                      answer.begin() + 3 + static_cast<std::ptrdiff_t>(length), uint8_t{0});
            answer[2] = static_cast<uint8_t>(length - length / 2);
            break;
        case FaultKind::WrongEcho:
            answer[3] ^= 0xFF;
            break;
        case FaultKind::WrongLength:
            answer[2] = static_cast<uint8_t>(length + 1);
            break;
        case FaultKind::Garbage:
            // Starts after the echo, which stays correct; an answer without data is unchanged.
            for (size_t index = 4; index < 3 + length && index < kReportLength; ++index) {
                answer[index] ^= 0xFF;
            }
            break;
        default:
            break;
    }
}

// Waiting releases the lock, and every wake-up goes back to the loop's tests, so an early wake-up,
// a newly queued earlier reply and a stop are all handled. Replies still queued at a stop are
// dropped.
void RunLateReplies(ReaderModel& model) {
    std::unique_lock<std::mutex> hold(model.lock);
    while (!model.stopping) {
        if (model.late.empty()) {
            model.lateChanged.wait(hold);
            continue;
        }
        const auto due = model.late.begin()->first;
        if (std::chrono::steady_clock::now() < due) {
            model.lateChanged.wait_until(hold, due);
            continue;
        }
        // Sent under the lock, so the reports of another reply cannot come in between.
        for (const Report& report : model.late.begin()->second) {
            model.port.send(report.data(), report.size());
        }
        model.late.erase(model.late.begin());
    }
}

// Sends the reports now, later or never, as the fault says. Called under the
// model's lock.
void Deliver(ReaderModel& model, std::vector<Report> reports, const std::optional<Fault>& fault) {
    if (fault && fault->kind == FaultKind::NoAnswer) {
        return;
    }
    if (fault && fault->kind == FaultKind::Late) {
        // The worker is started by the first late reply. The caller holds the lock, so two threads
        // cannot be started, and the new one blocks until the caller lets go.
        if (!model.worker.joinable()) {
            model.worker = std::thread(RunLateReplies, std::ref(model));
        }
        const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delayMs);
        model.late.emplace(due, std::move(reports));
        model.lateChanged.notify_all();
        return;
    }
    for (const Report& report : reports) {
        // The lock is held here, so send must not call back into a function that takes it.
        model.port.send(report.data(), report.size());
    }
}

void HandleText(ReaderModel& model, const std::string& text) {
    ReaderState& state = model.state;
    state.commandLog.push_back(text);
    const std::optional<Fault> fault = TakeFault(state, text);
    Replies replies;
    // The command is not run, and a waiting dialogue is dropped as after a real refusal.
    if (fault && fault->kind == FaultKind::Nok) {
        model.dialogue = {};
        replies.push_back({"NOK"});
    } else {
        replies = RunTextCommand(state, model.dialogue, text);
        ChangeReplies(replies, fault);
    }
    // The command has already changed the state by now; a late or missing answer does not undo it.
    Deliver(model, FrameReplies(replies, state.replyStyle), fault);
}

void HandleTextReport(ReaderModel& model, const Report& report) {
    const size_t chars = std::min<size_t>(report[2], kCharsPerReport);
    model.pendingText.append(reinterpret_cast<const char*>(report.data() + 3), chars);
    // Byte 1 counts down to 1 on the last report; 0 also completes the text.
    if (report[1] <= 1) {
        std::string text = std::move(model.pendingText);
        model.pendingText.clear();
        HandleText(model, text);
    }
}

void HandleFrame(ReaderModel& model, const Report& request) {
    ReaderState& state = model.state;
    const std::string logText = FrameLogText(request[3]);
    state.commandLog.push_back(logText);
    const std::optional<Fault> fault = TakeFault(state, logText);
    std::optional<Report> answer;
    if (fault && fault->kind == FaultKind::Nok) {
        answer = EmptyFrameAnswer(request[3]);
    } else {
        answer = RunBootloaderFrame(state, request);
    }
    // A reset or unknown command has nothing to send, though a matching fault has been used up.
    if (answer) {
        ChangeFrameAnswer(*answer, fault);
        Deliver(model, {*answer}, fault);
    }
}

// Starts the other firmware afresh: nothing half-received survives.
void ForgetSession(ReaderModel& model) {
    // Late replies already queued are kept and still go out.
    model.pendingText.clear();
    model.dialogue = {};
}

}  // namespace

void SetSerialNumber(ReaderState& state, uint16_t serialNumber) {
    // Low byte first: 0x1234 is stored as 0x34, 0x12.
    state.eeprom[kEepromSerialOffset] = static_cast<uint8_t>(serialNumber & 0xFF);
    state.eeprom[kEepromSerialOffset + 1] = static_cast<uint8_t>(serialNumber >> 8);
}

void ReaderModelDeleter::operator()(ReaderModel* model) const {
    {
        std::lock_guard<std::mutex> hold(model->lock);
        // Set under the lock, so the worker cannot miss it between its test and its wait. The lock
        // must be free again before the join, since the worker needs it to finish.
        model->stopping = true;
    }
    model->lateChanged.notify_all();
    if (model->worker.joinable()) {
        model->worker.join();
    }
    delete model;
}

ReaderModelPtr MakeReaderModel(ReaderPort port, uint16_t serialNumber) {
    ReaderModelPtr model(new ReaderModel);
    model->port = std::move(port);
    SetSerialNumber(model->state, serialNumber);
    return model;
}

void HandleOutputReport(ReaderModel& model, const uint8_t* report, size_t length) {
    Report received{};
    // A short report is padded with zeros and a long one cut, while the log below keeps the bytes
    // as they came.
    std::copy_n(report, std::min(length, kReportLength), received.begin());
    bool modeChanged = false;
    {
        std::lock_guard<std::mutex> hold(model.lock);
        model.state.reportLog.emplace_back(report, report + length);
        const bool wasInBootloader = model.state.inBootloader;
        if (wasInBootloader) {
            HandleFrame(model, received);
        } else {
            HandleTextReport(model, received);
        }
        // Comparing the mode before and after shows that a bootloader reset took place.
        modeChanged = model.state.inBootloader != wasInBootloader;
        if (modeChanged) {
            ForgetSession(model);
        }
    }
    // Called without the lock, so the callback may itself use the model.
    if (modeChanged && model.port.reenumerate) {
        model.port.reenumerate();
    }
}

void WithState(ReaderModel& model, const std::function<void(ReaderState&)>& use) {
    std::lock_guard<std::mutex> hold(model.lock);
    // The lock is held during the call: use must not call another function here that locks the
    // model.
    use(model.state);
}

void PlaceKey(ReaderModel& model, Key key) {
    std::lock_guard<std::mutex> hold(model.lock);
    model.state.key = std::move(key);
    // The new key is already stored, so the text describes it. Faults are not applied to these
    // unasked texts, and the bootloader sends none.
    if (model.state.eventMode && !model.state.inBootloader) {
        Deliver(model, FrameReplies({{KeyReplyText(model.state)}}, model.state.replyStyle), std::nullopt);
    }
}

void RemoveKey(ReaderModel& model) {
    std::lock_guard<std::mutex> hold(model.lock);
    // Read before the reset, so that removing a key from an empty reader announces nothing.
    const bool hadKey = model.state.key.has_value();
    model.state.key.reset();
    if (hadKey && model.state.eventMode && !model.state.inBootloader) {
        Deliver(model, FrameReplies({{KeyReplyText(model.state)}}, model.state.replyStyle), std::nullopt);
    }
}

void EnterBootloader(ReaderModel& model) {
    {
        std::lock_guard<std::mutex> hold(model.lock);
        // A repeated call changes nothing and does not re-enumerate again.
        if (model.state.inBootloader) {
            return;
        }
        model.state.inBootloader = true;
        ForgetSession(model);
    }
    if (model.port.reenumerate) {
        model.port.reenumerate();
    }
}

void SetFault(ReaderModel& model, Fault fault) {
    std::lock_guard<std::mutex> hold(model.lock);
    std::vector<Fault>& faults = model.state.faults;
    // Clears every fault, whatever trigger was given.
    if (fault.kind == FaultKind::None) {
        faults.clear();
        return;
    }
    // Keeps at most one fault per trigger. With times 0 the old one is removed and nothing takes
    // its place.
    std::erase_if(faults, [&](const Fault& existing) { return existing.trigger == fault.trigger; });
    if (fault.times != 0) {
        faults.push_back(std::move(fault));
    }
}

}  // namespace td::sim
