// The daemon's options for publishing to an MQTT broker (docs/fleet.md):
// the broker's address, the names in the topics, the credentials and the
// TLS files. Checked when the command line is read, so that a wrong setting
// is a usage error at the start rather than a publisher that never connects.
#pragma once

#include <cstdint>
#include <string>

#include <CLI/CLI.hpp>

namespace tallidord {

struct MqttOptions {
    std::string url;  // empty: no publishing
    std::string site = "default";
    std::string host;  // empty until checked: then the machine's host name
    std::string passwordFile;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    bool insecure = false;
    bool commands = false;  // requests from the broker taken (off: not subscribed)
    // From `url`, once checked.
    bool tls = false;
    std::string brokerHost;
    uint16_t brokerPort = 0;
    // From `passwordFile`, once read; never written anywhere.
    std::string user;
    std::string password;
};

inline constexpr const char* kMqttGroup = "Publishing to an MQTT broker (docs/fleet.md)";

void AddMqttOptions(CLI::App& app, MqttOptions& options);

// Checks what AddMqttOptions read and fills the fields taken from it; the
// text of the usage error, or empty.
std::string CheckMqttOptions(MqttOptions& options);

// Whether `name` may stand in a topic as the site or the host.
bool IsTopicName(const std::string& name);

}  // namespace tallidord
