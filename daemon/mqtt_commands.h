// The requests from the MQTT broker run on the readers (docs/fleet.md): each
// one read and checked (mqtt_request.h), then run through the protocol
// handler as the requests of one more client, on the reader's worker, and
// answered with its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mqtt_publisher.h"
#include "mqtt_request.h"
#include "protocol/reader_session.h"

namespace tallidord {

class ProtocolHandler;

// Requests taken and not yet answered; past it a request is answered
// TD_ERR_BUSY at once.
inline constexpr unsigned kMqttRequestsRunningMost = 64;

// Runs the request on the reader's session; the answer tells what it did.
MqttAnswer RunMqttRequest(const MqttRequest& request, td::ReaderSession& session, const td::CallerContext& caller,
                          td::RememberedKey& remembered);

class MqttCommands final : public MqttRequestSink {
  public:
    explicit MqttCommands(ProtocolHandler& handler) : handler_(handler) {}
    void Take(uint32_t readerKey, std::string_view payload, std::function<void(std::string)> answer) override;

  private:
    ProtocolHandler& handler_;
    std::shared_ptr<std::atomic<unsigned>> running_ = std::make_shared<std::atomic<unsigned>>(0);
};

}  // namespace tallidord
