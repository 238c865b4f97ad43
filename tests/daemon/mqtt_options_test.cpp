// The MQTT options and the configuration file, as the command line reads
// them: what is refused before the daemon starts, and what wins.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "daemon_options.h"
#include "daemon_process.h"

namespace {

using daemon_test::TempFolder;
using tallidord::CommandLine;
using tallidord::ParseCommandLine;

// The pointers put into argv borrow the text of `arguments`, a by-value copy that lives until the
// function returns, so they stay good for the whole call. "tallidord" takes the place of argv[0].
CommandLine Parse(std::vector<std::string> arguments) {
    std::vector<const char*> argv{"tallidord"};
    for (const std::string& argument : arguments) argv.push_back(argument.c_str());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// The stream is a temporary that ends with its statement, so the text is flushed and closed before
// the mode is set. chmod sets the exact mode, which creating the file would not, as the umask
// takes bits away.
std::string Write(const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
    return path;
}

TEST(DaemonMqttOptions, RefusesWhatWouldPublishWronglyOrLeakASecret) {
    TempFolder folder;
    // Mode 0644 lets the group and others read the file, which alone gets it refused: its text is
    // well formed.
    const std::string open = Write(folder.path + "/open", "user:s3cret\n", 0644);
    // Accepted, and split at the first colon: the user is "user", and the password keeps its own
    // colons.
    const std::string closed = Write(folder.path + "/closed", "user:s3cret:with:colons\n", 0600);
    const std::string noUser = Write(folder.path + "/no-user", "s3cret\n", 0600);
    // Mode 0604 shuts out the group but not others, so the refusal has to come from the bit for
    // others.
    const std::string key = Write(folder.path + "/key.pem", "key", 0604);
    const std::string cert = Write(folder.path + "/cert.pem", "cert", 0644);
    const std::string local = "mqtt://127.0.0.1:1883";
    struct Case {
        std::vector<std::string> arguments;
        const char* said;  // empty: accepted
    };
    const Case cases[] = {
        {{"--mqtt", local, "--mqtt-site", "lab", "--mqtt-host", "h-1_x"}, ""},
        {{"--mqtt", "mqtt://[::1]:1883"}, ""},
        {{"--mqtt", "mqtts://broker.example:8883"}, ""},
        {{"--mqtt", "mqtt://192.0.2.7:1883", "--mqtt-insecure"}, ""},
        {{"--mqtt", "mqtt://192.0.2.7:1883"}, "needs --mqtt-insecure"},
        {{"--mqtt", local, "--mqtt-site", "a/b"}, "is not 1 to 64"},
        {{"--mqtt", local, "--mqtt-site", "+"}, "is not 1 to 64"},
        {{"--mqtt", local, "--mqtt-host", std::string(65, 'h')}, "is not 1 to 64"},
        {{"--mqtt", local, "--mqtt-site", ""}, "is not 1 to 64"},
        {{"--mqtt", "http://127.0.0.1"}, "mqtt:// or mqtts://"},
        {{"--mqtt", "mqtt://user:pw@127.0.0.1"}, "--mqtt-password-file"},
        {{"--mqtt", "mqtt://127.0.0.1:0"}, "from 1 to 65535"},
        {{"--mqtt", "mqtt://127.0.0.1:65536"}, "from 1 to 65535"},
        {{"--mqtt-site", "lab"}, "--mqtt-site needs --mqtt"},
        {{"--mqtt", local, "--mqtt-password-file", open}, "can be read by its group or others"},
        {{"--mqtt", local, "--mqtt-password-file", closed}, ""},
        {{"--mqtt", local, "--mqtt-password-file", noUser}, "user:password"},
        {{"--mqtt", local, "--mqtt-cafile", cert}, "need an mqtts:// broker"},
        {{"--mqtt", "mqtts://127.0.0.1", "--mqtt-cert", cert, "--mqtt-key", key}, "can be read by others"},
        {{"--mqtt", "mqtts://127.0.0.1", "--mqtt-cert", cert}, "go together"},
    };
    for (const Case& c : cases) {
        // The last argument is mostly the value under test. back() needs a case with at least one
        // argument.
        SCOPED_TRACE(c.arguments.back());
        const CommandLine result = Parse(c.arguments);
        const std::string said = c.said;
        EXPECT_EQ(result.run, said.empty()) << result.message;
        if (!said.empty()) {
            EXPECT_EQ(result.exitStatus, tallidord::kExitUsage);
            EXPECT_NE(result.message.find(said), std::string::npos) << result.message;
        }
        // Checked for accepted cases too: whatever the outcome, the message must not repeat the
        // password from the file or the wrong line in it.
        EXPECT_EQ(result.message.find("s3cret"), std::string::npos) << result.message;
    }
    const CommandLine read = Parse({"--mqtt", local, "--mqtt-password-file", closed});
    EXPECT_EQ(read.options.mqtt.user, "user");
    EXPECT_EQ(read.options.mqtt.password, "s3cret:with:colons");
}

TEST(DaemonMqttOptions, TheConfigurationFileSetsWhatTheCommandLineDoesNotAndNamesABadLine) {
    TempFolder folder;
    // Besides the settings, the text holds a comment, a blank line, "=" with and without spaces,
    // and spaces around a whole line, which must not end up in the value "fromfile".
    const std::string good = Write(folder.path + "/good.conf",
                                   "# the fleet\n\nmqtt = mqtt://127.0.0.1:1883\nmqtt-site = lab\n"
                                   "  mqtt-host=fromfile  \nmqtt-insecure = false\n",
                                   0644);
    // mqtt-site is given twice, "lab" in the file and "fromcli" here, to show that the command
    // line wins.
    const CommandLine read = Parse({"--config", good, "--mqtt-site", "fromcli"});
    ASSERT_TRUE(read.run) << read.message;
    EXPECT_EQ(read.options.mqtt.url, "mqtt://127.0.0.1:1883");
    EXPECT_EQ(read.options.mqtt.site, "fromcli");
    EXPECT_EQ(read.options.mqtt.host, "fromfile");
    EXPECT_FALSE(read.options.mqtt.insecure);

    struct Case {
        const char* text;
        const char* said;
    };
    const Case cases[] = {
        {"mqtt = mqtt://127.0.0.1\nno equals sign\n", "line 2: not a line of name = value"},
        {"# comment\nbogus = 1\n", "line 2: 'bogus' is not an option"},
        {"config = /etc/other.conf\n", "line 1: 'config' is not an option"},
        {"mqtt-insecure = maybe\n", "line 1: 'mqtt-insecure' is true or false"},
        {"mqtt = mqtt://127.0.0.1\n\nmqtt-site = a b\n", "line 3: "},
        {"sim-readers = 17\n", "line 1: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The same path is written for each case. Opening the stream truncates the file, so no
        // line of the case before can shift the numbers.
        const std::string path = Write(folder.path + "/bad.conf", c.text, 0644);
        const CommandLine result = Parse({"--config", path});
        EXPECT_FALSE(result.run);
        EXPECT_EQ(result.exitStatus, tallidord::kExitUsage);
        EXPECT_NE(result.message.find(c.said), std::string::npos) << result.message;
    }
    // A configuration file that was named but does not exist stops the start; it is not taken as
    // an empty one.
    const CommandLine missing = Parse({"--config", folder.path + "/absent.conf"});
    EXPECT_FALSE(missing.run);
    EXPECT_NE(missing.message.find("cannot read"), std::string::npos) << missing.message;
}

}  // namespace
