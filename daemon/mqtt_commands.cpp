/*
 * Turns a request's payload into work on a reader and its result into an answer payload. Take
 * parses and admits the request on the caller's thread, then gives the handler two closures: one
 * runs RunMqttRequest with the reader's session, the other sends the answer. The two share one
 * MqttAnswer, which the first fills and the second may replace by a refusal. Reads and writes
 * first ask the key for its page size and count, and check the request against them before
 * touching a page.
 */
#include "mqtt_commands.h"

#include <array>
#include <memory>

#include "protocol_handler.h"

namespace tallidord {
namespace {

using td::wire::MessageType;

// The message type whose holder rule a command follows.
MessageType TypeOfCommand(MqttCommand command) {
    // Led leaves the switch for the return below, which also serves a value outside the enum.
    switch (command) {
        case MqttCommand::Key:
            return MessageType::QueryKey;
        case MqttCommand::Read:
            return MessageType::ReadKeyPage;
        case MqttCommand::Write:
            return MessageType::WriteKeyPages;
        case MqttCommand::Led:
            break;
    }
    return MessageType::SetLed;
}

// Reads `count` pages from `first` on into answer.data; false after a failure (in answer.result).
bool ReadPages(td::ReaderSession& session, const td::CallerContext& caller, td::RememberedKey& remembered,
               int32_t first, int32_t count, MqttAnswer& answer) {
    // Room for the largest page, whatever the key's real size; only answer.pageSize bytes of it
    // are kept, so ReadGeometry must have run before. A failure midway leaves the earlier pages in
    // answer.data, which the callers then clear.
    std::array<uint8_t, td::wire::kMaxPageBytes> page{};
    for (int32_t index = first; index < first + count; ++index) {
        answer.result = session.ReadKeyPage(caller, remembered, index, page.data(), static_cast<int32_t>(page.size()));
        if (answer.result != TD_OK) return false;
        answer.data.insert(answer.data.end(), page.begin(), page.begin() + answer.pageSize);
    }
    return true;
}

// The key's page size and count into the answer; false when there are none.
bool ReadGeometry(td::ReaderSession& session, const td::CallerContext& caller, td::RememberedKey& remembered,
                  MqttAnswer& answer) {
    // A negative size or count is an error code and becomes the result as it is.
    const int32_t size = session.KeyPageSize(caller, remembered);
    if (size < 0) {
        answer.result = size;
        return false;
    }
    const int32_t count = session.KeyPageCount(caller, remembered);
    if (count < 0) {
        answer.result = count;
        return false;
    }
    // Keeps a zero size from RunWrite's division and a size beyond the page buffer from ReadPages'
    // copy.
    if (size == 0 || count == 0 || static_cast<size_t>(size) > td::wire::kMaxPageBytes) {
        answer.result = TD_ERR_WRONG_KEY_TYPE;
        return false;
    }
    answer.pageSize = size;
    answer.pageCount = count;
    return true;
}

void RunRead(const MqttRequest& request, td::ReaderSession& session, const td::CallerContext& caller,
             td::RememberedKey& remembered, MqttAnswer& answer) {
    if (!ReadGeometry(session, caller, remembered, answer)) return;
    if (request.page >= answer.pageCount) {
        answer.result = TD_ERR_ILLEGAL_PAGE;
        answer.error = "the key has pages 0 to " + std::to_string(answer.pageCount - 1);
        return;
    }
    answer.firstPage = request.all ? 0 : request.page;
    const int32_t count = request.all ? answer.pageCount : 1;
    // No partial answer: pages read before the failure are dropped.
    if (!ReadPages(session, caller, remembered, answer.firstPage, count, answer)) answer.data.clear();
}

// The library writes a key from its first page on: the pages before the
// request's first are read and written back as they were.
void RunWrite(const MqttRequest& request, td::ReaderSession& session, const td::CallerContext& caller,
              td::RememberedKey& remembered, MqttAnswer& answer) {
    if (!ReadGeometry(session, caller, remembered, answer)) return;
    const auto size = static_cast<int32_t>(request.data.size());
    if (size % answer.pageSize != 0) {
        answer.result = TD_ERR_WRONG_PAGE_SIZE;
        answer.error = "the data is not whole pages of " + std::to_string(answer.pageSize) + " bytes";
        return;
    }
    const int32_t pages = size / answer.pageSize;
    // Compared by subtraction, so that first page plus count cannot overflow. On a key of 16
    // pages, 3 pages from page 14 give 3 > 2 and a wrong page count; starting at page 16 is an
    // illegal page.
    if (request.page >= answer.pageCount || pages > answer.pageCount - request.page) {
        answer.result = request.page >= answer.pageCount ? TD_ERR_ILLEGAL_PAGE : TD_ERR_WRONG_PAGE_COUNT;
        answer.error = "the key has pages 0 to " + std::to_string(answer.pageCount - 1);
        return;
    }
    // Reads nothing when the request starts at page 0. A failed read ends here, before anything is
    // written to the key.
    if (!ReadPages(session, caller, remembered, 0, request.page, answer)) {
        answer.data.clear();
        return;
    }
    // With pages of 8 bytes, 24 bytes for page 2 make 3 pages: pages 0 and 1 are read (16 bytes),
    // the image grows to 40 bytes, and 5 pages are written. The answer still reports 3, the
    // request's own. answer.data only lent its space and is emptied, as a write answers with no
    // page data.
    std::vector<uint8_t> image = std::move(answer.data);
    answer.data.clear();
    image.insert(image.end(), request.data.begin(), request.data.end());
    answer.result = session.WriteKeyPages(caller, remembered, request.page + pages, image.data(),
                                          static_cast<int32_t>(image.size()));
    if (answer.result == TD_OK) answer.pagesWritten = pages;
}

}  // namespace

// Needs a session and caller supplied by the handler. The session's code ends up in answer.result,
// and a key's identity is filled in only on success.
MqttAnswer RunMqttRequest(const MqttRequest& request, td::ReaderSession& session, const td::CallerContext& caller,
                          td::RememberedKey& remembered) {
    MqttAnswer answer;
    switch (request.command) {
        case MqttCommand::Key: {
            KeyIdentity identity{};
            answer.result = session.QueryKey(caller, remembered, identity);
            if (answer.result == TD_OK) answer.key = identity;
            break;
        }
        case MqttCommand::Read:
            RunRead(request, session, caller, remembered, answer);
            break;
        case MqttCommand::Write:
            RunWrite(request, session, caller, remembered, answer);
            break;
        case MqttCommand::Led:
            answer.result = session.SetLed(caller, request.color);
            break;
    }
    return answer;
}

// Called on libmosquitto's thread: the request is read here, and run on the
// reader's worker.
void MqttCommands::Take(uint32_t readerKey, std::string_view payload, std::function<void(std::string)> answer) {
    // The refusals up to the count below answer at once, on this thread, and take no place among
    // the running requests.
    ParsedRequest parsed = ParseMqttRequest(payload);
    if (!parsed.request) {
        answer(AnswerPayload(parsed.refusal));
        return;
    }
    if (readerKey == 0) {
        answer(AnswerPayload(Refusal(TD_ERR_DEVICE_NOT_FOUND, "no reader of this daemon has this name")));
        return;
    }
    // fetch_add returns the count before this request: at 63 it is let in as the 64th, at 64 it is
    // refused and its own addition taken back. Adding first means that two threads cannot both
    // take the last place.
    if (running_->fetch_add(1) >= kMqttRequestsRunningMost) {
        running_->fetch_sub(1);
        answer(AnswerPayload(Refusal(TD_ERR_BUSY, "too many requests at once")));
        return;
    }
    auto request = std::make_shared<const MqttRequest>(std::move(*parsed.request));
    // Shared by both closures, since the answer is needed after the job that fills it has
    // returned.
    auto result = std::make_shared<MqttAnswer>();
    handler_.RunForRequester(
        readerKey, TypeOfCommand(request->command),
        [request, result](td::ReaderSession& session, const td::CallerContext& caller, td::RememberedKey& remembered) {
            *result = RunMqttRequest(*request, session, caller, remembered);
        },
        [result, running = running_, answer = std::move(answer)](int32_t code) {
            // Gives back the place taken in Take. The closure holds the counter by shared_ptr, so
            // it stays valid even if this MqttCommands is gone by then.
            running->fetch_sub(1);
            // A code other than TD_OK comes from the handler and replaces whatever the job may
            // have left in the result.
            if (code != TD_OK) *result = Refusal(code, code == TD_ERR_BUSY ? "another client holds the reader" : "");
            answer(AnswerPayload(*result));
        });
}

}  // namespace tallidord
