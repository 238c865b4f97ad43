/*
 * Declares the --mqtt options on the command line parser and then turns their raw texts into
 * settings that can be used. AddMqttOptions only binds options to fields; CheckMqttOptions must
 * run after parsing, and fills in the broker's host and port, TLS, the default topic host, and the
 * user and password. Each check reports by a string: empty means passed, otherwise it is the
 * message for the user, and the first one ends the checking. Texts taken from the user go through
 * tdcli::Escaped before they are put into a message.
 */
#include "mqtt_options.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "safe_text.h"

namespace tallidord {
namespace {

constexpr size_t kTopicNameMost = 64;
// Counts the bytes of the first line without its newline.
constexpr size_t kPasswordLineMost = 1024;

struct Address {
    std::string host;
    uint16_t port = 0;
    bool tls = false;
};

// mqtt://HOST[:PORT] or mqtts://HOST[:PORT], HOST a name, an IPv4 address
// or an IPv6 address in brackets; nothing before HOST (credentials come from
// the password file, never from a text that is logged) and nothing after.
std::string ParseUrl(const std::string& url, Address& address) {
    std::string rest;
    if (url.rfind("mqtts://", 0) == 0) {
        address.tls = true;
        rest = url.substr(8);
    } else if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else {
        return "--mqtt: the broker's address must begin with mqtt:// or mqtts://";
    }
    // One closing slash is forgiven; a slash left after that is refused with the other characters
    // below.
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    if (rest.find_first_of("@/?#") != std::string::npos) {
        return "--mqtt: give only mqtt[s]://HOST:PORT (the user and password belong in --mqtt-password-file)";
    }
    std::string port;
    // The brackets tell the colons of an IPv6 address from the one before the port; the host is
    // stored without them.
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos) return "--mqtt: an IPv6 address needs its closing ]";
        address.host = rest.substr(1, close - 1);
        if (close + 1 < rest.size()) {
            if (rest[close + 1] != ':') return "--mqtt: only :PORT may follow the address";
            port = rest.substr(close + 2);
        }
    } else {
        // An IPv6 address without brackets is cut at its first colon: either the host is then
        // empty, or the remainder still holds a colon and fails as a port.
        const size_t colon = rest.find(':');
        address.host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    // Past this check rest is not empty, which rest.back() below relies on.
    if (address.host.empty()) return "--mqtt: the broker's host is missing";
    address.port = address.tls ? 8883 : 1883;
    // The second condition catches "broker:", where the port is empty although a colon announces
    // one; without a colon the default stays.
    if (!port.empty() || rest.back() == ':') {
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
        // from_chars reports a number too large for unsigned as an error, and end shows text left
        // over, as in "1883x". The range is checked before the value is narrowed to 16 bits, where
        // 65537 would turn into 1.
        if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 || value > 65535) {
            return "--mqtt: the port must be a number from 1 to 65535";
        }
        address.port = static_cast<uint16_t>(value);
    }
    return {};
}

// For IPv4 the first byte decides, so the whole 127 network counts. For IPv6 only the loopback
// address itself does; an IPv4 address mapped into IPv6 does not. Other families are no loopback.
bool IsLoopback(const sockaddr* address) {
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr) != 0;
    }
    return false;
}

// Plain MQTT carries the password and the payloads readable by anyone on
// the way: without --mqtt-insecure only to this machine, every address the
// name resolves to being a loopback address.
std::string CheckPlainTarget(const std::string& host) {
    addrinfo hints{};
    // One socket type, or getaddrinfo would list each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) {
        return "--mqtt: cannot resolve '" + tdcli::Escaped(host) +
               "' to check that plain mqtt:// stays on this machine (use mqtts://, or --mqtt-insecure)";
    }
    // A single address elsewhere is enough to refuse the name, since a connection might use that
    // one.
    bool loopback = true;
    for (const addrinfo* one = found; one != nullptr; one = one->ai_next)
        loopback = loopback && IsLoopback(one->ai_addr);
    ::freeaddrinfo(found);
    if (!loopback) {
        return "--mqtt: plain mqtt:// to '" + tdcli::Escaped(host) +
               "', which is not a loopback address, needs --mqtt-insecure (or use mqtts://)";
    }
    return {};
}

// A file of secrets the daemon reads: a regular file that the modes in
// `forbidden` do not open to others. Its first line, at most a bound long.
std::string ReadSecretFile(const char* option, const std::string& path, mode_t forbidden, const char* who,
                           std::string* firstLine) {
    // The file is opened first and then examined through the descriptor, so the file checked is
    // the very one read, even if the path is replaced meanwhile. O_NOCTTY keeps a terminal given
    // as the path from becoming the daemon's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::string(option) + ": cannot open '" + tdcli::Escaped(path) + "': " + std::strerror(errno);
    struct stat status {};
    std::string wrong;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        wrong = std::string(option) + ": '" + tdcli::Escaped(path) + "' is not a regular file";
    } else if ((status.st_mode & forbidden) != 0) {
        wrong = std::string(option) + ": '" + tdcli::Escaped(path) + "' can be read by " + who + "; refused (chmod " +
                (forbidden == S_IROTH ? "o-r" : "go-r") + ")";
    } else if (firstLine != nullptr) {
        // One byte more than the bound tells a line that just fits from one too long: with 1024
        // bytes the newline is still found at index 1024, while 1025 bytes without a newline are
        // refused.
        std::array<char, kPasswordLineMost + 1> buffer{};
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        // A failed read counts as an empty text, which the caller then refuses for having no
        // colon.
        std::string text(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0);
        const size_t end = text.find('\n');
        if (end == std::string::npos && text.size() > kPasswordLineMost) {
            wrong =
                std::string(option) + ": the first line is longer than " + std::to_string(kPasswordLineMost) + " bytes";
        }
        // Without a newline end is npos and the whole text stays, so a file of one unterminated
        // line works. A carriage return from a CRLF ending is dropped, or it would become part of
        // the password.
        text = text.substr(0, end);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        firstLine->swap(text);
        std::fill(buffer.begin(), buffer.end(), '\0');
    }
    ::close(fd);
    return wrong;
}

std::string CheckName(const char* option, const std::string& name) {
    if (IsTopicName(name)) return {};
    return std::string(option) + ": '" + tdcli::Escaped(name) + "' is not 1 to 64 of A-Z a-z 0-9 _ -";
}

}  // namespace

// The slash, plus and hash that structure MQTT topics and filters are not among the characters, so
// a name that passes is exactly one topic level.
bool IsTopicName(const std::string& name) {
    return !name.empty() && name.size() <= kTopicNameMost && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

void AddMqttOptions(CLI::App& app, MqttOptions& options) {
    app.add_option("--mqtt", options.url,
                   "Publish the readers and their key events to the MQTT broker at mqtt://HOST:PORT or "
                   "mqtts://HOST:PORT (TLS, the broker's certificate and name always checked)")
        ->type_name("URL")
        ->group(kMqttGroup);
    // The parser takes an empty string from a check as approval and anything else as the error to
    // show.
    const auto topicName = [](const std::string& name) {
        return IsTopicName(name) ? std::string() : "'" + tdcli::Escaped(name) + "' is not 1 to 64 of A-Z a-z 0-9 _ -";
    };
    app.add_option("--mqtt-site", options.site, "The site in the topics (default 'default'): 1 to 64 of A-Za-z0-9_-")
        ->check(topicName)
        ->type_name("NAME")
        ->group(kMqttGroup);
    app.add_option("--mqtt-host", options.host, "The host in the topics (default the machine's host name)")
        ->check(topicName)
        ->type_name("NAME")
        ->group(kMqttGroup);
    app.add_option("--mqtt-password-file", options.passwordFile,
                   "Log in with the first line of FILE, user:password (a file group or others can read is refused)")
        ->type_name("FILE")
        ->group(kMqttGroup);
    app.add_option("--mqtt-cafile", options.caFile,
                   "Trust the broker's certificate to the CAs in FILE (default the system's CA store)")
        ->type_name("FILE")
        ->group(kMqttGroup);
    app.add_option("--mqtt-cert", options.certFile, "Show the broker the client certificate in FILE (with --mqtt-key)")
        ->type_name("FILE")
        ->group(kMqttGroup);
    app.add_option("--mqtt-key", options.keyFile,
                   "The client certificate's private key (a file others can read is refused)")
        ->type_name("FILE")
        ->group(kMqttGroup);
    app.add_flag("--mqtt-insecure", options.insecure,
                 "Allow plain mqtt:// to a broker that is not on this machine (password and payloads unencrypted)")
        ->group(kMqttGroup);
    app.add_flag(
           "--mqtt-commands", options.commands,
           "Take requests for the readers (key, read, write, led) on tallidor/<site>/<host>/reader/<name>/request "
           "and answer under tallidor/<site>/<host>/response/")
        ->group(kMqttGroup);
}

// Without a broker address MQTT is off, and the other options are not even looked at. The checks
// on the texts come before those that ask the resolver or open files. A failure may leave some
// fields already filled in, so the options are fit for use only after an empty result.
std::string CheckMqttOptions(MqttOptions& options) {
    if (options.url.empty()) return {};
    Address address;
    if (std::string wrong = ParseUrl(options.url, address); !wrong.empty()) return wrong;
    options.tls = address.tls;
    options.brokerHost = address.host;
    options.brokerPort = address.port;
    if (options.host.empty()) {
        // Zeroed, and gethostname is told one byte less, so the name ends in a NUL even if it was
        // cut short.
        std::array<char, 256> name{};
        if (::gethostname(name.data(), name.size() - 1) != 0) return "--mqtt-host: the machine has no host name";
        options.host = name.data();
        const size_t dot = options.host.find('.');
        // Only the first label is used: "lab3.example.org" becomes "lab3", as a dot may not stand
        // in a topic name.
        if (dot != std::string::npos) options.host.resize(dot);
        if (!IsTopicName(options.host)) {
            return "the machine's host name '" + tdcli::Escaped(options.host) +
                   "' cannot stand in a topic: give --mqtt-host";
        }
    }
    // Checked here too, as the parser's check sees only values given on the command line, not
    // defaults.
    if (std::string wrong = CheckName("--mqtt-site", options.site); !wrong.empty()) return wrong;
    if (std::string wrong = CheckName("--mqtt-host", options.host); !wrong.empty()) return wrong;
    if (!options.tls && (!options.caFile.empty() || !options.certFile.empty() || !options.keyFile.empty())) {
        return "--mqtt-cafile, --mqtt-cert and --mqtt-key need an mqtts:// broker";
    }
    // Unequal means that just one of the two was given.
    if (options.certFile.empty() != options.keyFile.empty()) return "--mqtt-cert and --mqtt-key go together";
    if (!options.tls && !options.insecure) {
        if (std::string wrong = CheckPlainTarget(options.brokerHost); !wrong.empty()) return wrong;
    }
    if (!options.passwordFile.empty()) {
        std::string line;
        std::string wrong = ReadSecretFile("--mqtt-password-file", options.passwordFile, S_IRGRP | S_IROTH,
                                           "its group or others", &line);
        // Split at the first colon, so a password may hold more of them: "lab:a:b" is user "lab"
        // with password "a:b". The password may be empty, the user may not.
        const size_t colon = line.find(':');
        if (wrong.empty() && (colon == std::string::npos || colon == 0)) {
            wrong = "--mqtt-password-file: the first line must be user:password";
        }
        if (wrong.empty()) {
            options.user = line.substr(0, colon);
            options.password = line.substr(colon + 1);
        }
        // Overwrites this copy of the line whether the check passed or not, hence before the
        // return.
        std::fill(line.begin(), line.end(), '\0');
        if (!wrong.empty()) return wrong;
    }
    for (const auto& [option, path] :
         {std::pair{"--mqtt-cafile", &options.caFile}, {"--mqtt-cert", &options.certFile}}) {
        // Found out at the start, with the option's name in the message, instead of when the
        // broker is first contacted.
        if (!path->empty() && ::access(path->c_str(), R_OK) != 0) {
            return std::string(option) + ": cannot read '" + tdcli::Escaped(*path) + "'";
        }
    }
    if (!options.keyFile.empty()) {
        // Only reading by others is refused, so a key may be shared with a group, unlike the
        // password file.
        if (std::string wrong = ReadSecretFile("--mqtt-key", options.keyFile, S_IROTH, "others", nullptr);
            !wrong.empty()) {
            return wrong;
        }
    }
    return {};
}

}  // namespace tallidord
