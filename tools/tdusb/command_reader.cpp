// The reader's own settings and memory: led, config, timeout, version and
// eeprom read|write|erase.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <iostream>
#include <map>

#include "commands.h"
#include "terminal.h"
#include "trace.h"

namespace tdusb {
namespace {

constexpr int32_t kEepromSize = 64;
constexpr size_t kEepromSerialOffset = 32;  // little-endian, two bytes
constexpr int32_t kFirmwareVersionSize = 64;

struct SettingOptions {
    int32_t device = kNoDeviceChosen;
    std::string value;
};

void RunLed(const ToolOptions& options, const SettingOptions& led) {
    const std::map<std::string, int32_t> colors{{"green", TD_LED_GREEN}, {"red", TD_LED_RED}, {"off", TD_LED_OFF}};
    OnReader(options, led.device, [&](const Session& session, int32_t id) {
        Check(session, session.api().setLED(id, colors.at(led.value)), fmt::format("setting the LED of reader {}", id));
        PrintResult(options, {{"reader", id}, {"led", led.value}}, fmt::format("reader {}: LED {}", id, led.value));
    });
}

void RunConfig(const ToolOptions& options, const SettingOptions& config) {
    OnReader(options, config.device, [&](const Session& session, int32_t id) {
        const bool on = config.value == "on";
        Check(session, session.api().setSettingmode(id, on ? 1 : 0),
              fmt::format("switching the configuration mode of reader {} {}", id, config.value));
        PrintResult(options, {{"reader", id}, {"configMode", on}},
                    fmt::format("reader {}: configuration mode {}", id, config.value));
    });
}

void RunTimeout(const ToolOptions& options, const SettingOptions& timeout) {
    OnReader(options, timeout.device, [&](const Session& session, int32_t id) {
        Check(session, session.api().deactivateTimeout(id), fmt::format("switching the time-out of reader {} off", id));
        PrintResult(options, {{"reader", id}, {"timeout", false}}, fmt::format("reader {}: time-out off", id));
    });
}

void RunVersion(const ToolOptions& options, int32_t requested) {
    OnReader(options, requested, [&](const Session& session, int32_t id) {
        char version[kFirmwareVersionSize] = {};
        Check(session, session.api().getFirmwareVersion(id, version, kFirmwareVersionSize),
              fmt::format("reading the firmware version of reader {}", id));
        const std::string text = FieldText(version);
        const std::string shown = text.substr(0, text.find_last_not_of(' ') + 1);
        PrintResult(options, {{"reader", id}, {"firmwareVersion", text}},
                    fmt::format("reader {}: firmware {}", id, shown));
    });
}

struct EepromOptions {
    int32_t device = kNoDeviceChosen;
    std::string file;  // write: the input; read: the output, empty for standard output
    DataFormat format = DataFormat::Auto;
    bool noVerify = false;
    bool passwordFromStdin = false;
};

std::vector<uint8_t> ReadEeprom(const Session& session, int32_t id) {
    std::vector<uint8_t> data(kEepromSize);
    Check(session, session.api().readDataFromEEPROM(id, data.data(), kEepromSize),
          fmt::format("reading the EEPROM of reader {}", id));
    return data;
}

void RunEepromRead(const ToolOptions& options, const EepromOptions& eeprom) {
    OnReader(options, eeprom.device, [&](const Session& session, int32_t id) {
        const auto data = ReadEeprom(session, id);
        const int serial = data[kEepromSerialOffset] | data[kEepromSerialOffset + 1] << 8;
        Json json{{"reader", id}, {"serialNumber", serial}};
        if (eeprom.file.empty() && options.json) {
            json["data"] = HexString(data);
            PrintJson(json);
        } else if (eeprom.file.empty()) {
            WriteData("", data, eeprom.format, 0);
        } else {
            WriteData(eeprom.file, data, eeprom.format, 0);
            json["file"] = eeprom.file;
            PrintResult(options, json, fmt::format("reader {}: EEPROM read into {}", id, eeprom.file));
        }
    });
}

void RunEepromWrite(const ToolOptions& options, const EepromOptions& eeprom) {
    const ByteData input = ReadDataFile(eeprom.file, eeprom.format);
    if (input.bytes.size() != kEepromSize || input.firstOffset != 0) {
        FailUsage(fmt::format(
            "{} holds {} bytes{}; the EEPROM takes exactly {} from offset 0", eeprom.file, input.bytes.size(),
            input.firstOffset != 0 ? fmt::format(" from offset {:08X}", input.firstOffset) : "", kEepromSize));
    }
    OnReader(options, eeprom.device, [&](const Session& session, int32_t id) {
        Check(session, session.api().writeDataToEEPROM(id, input.bytes.data(), kEepromSize),
              fmt::format("writing the EEPROM of reader {}", id));
        if (!eeprom.noVerify && ReadEeprom(session, id) != input.bytes) {
            FailReader(fmt::format("verifying the EEPROM of reader {}: it does not read back as written", id));
        }
        PrintResult(options, {{"reader", id}, {"file", eeprom.file}, {"verified", !eeprom.noVerify}},
                    fmt::format("reader {}: EEPROM written{}", id, eeprom.noVerify ? "" : ", verified"));
    });
}

std::string ReadPassword(const EepromOptions& eeprom, int32_t requested) {
    std::string password;
    if (eeprom.passwordFromStdin) {
        if (!std::getline(std::cin, password)) FailUsage("no password on standard input");
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else {
        password = PromptSecret(requested == kNoDeviceChosen
                                    ? std::string("Password to erase the reader's EEPROM: ")
                                    : fmt::format("Password to erase the EEPROM of reader {}: ", requested));
    }
    if (password.empty()) FailUsage("the password is empty");
    return password;
}

void RunEepromErase(const ToolOptions& options, const EepromOptions& eeprom) {
    // Asked before anything is sent, and kept only as long as the call needs.
    std::string password = ReadPassword(eeprom, eeprom.device);
    struct Wipe {
        std::string& secret;
        ~Wipe() { std::fill(secret.begin(), secret.end(), '\0'); }
    } wipe{password};
    OnReader(options, eeprom.device, [&](const Session& session, int32_t id) {
        int32_t result = 0;
        {
            const SecretInTrace masked;
            result = session.api().deleteEEPROM(id, password.c_str());
        }
        Check(session, result, fmt::format("erasing the EEPROM of reader {}", id));
        PrintResult(options, {{"reader", id}, {"erased", true}}, fmt::format("reader {}: EEPROM erased", id));
    });
}

CLI::App* AddSettingCommand(CLI::App& tool, const std::string& name, const std::string& description,
                            SettingOptions& setting, const std::vector<std::string>& values) {
    CLI::App* command = tool.add_subcommand(name, description);
    AddDeviceOption(*command, setting.device);
    command->add_option("VALUE", setting.value, fmt::format("One of: {}", fmt::join(values, ", ")))
        ->required()
        ->check(CLI::IsMember(values));
    return command;
}

}  // namespace

void AddReaderCommands(CLI::App& tool, const ToolOptions& options, Commands& commands) {
    auto led = std::make_shared<SettingOptions>();
    commands.push_back({AddSettingCommand(tool, "led", "Set the reader's LED", *led, {"green", "red", "off"}),
                        [&options, led] { RunLed(options, *led); }});
    auto config = std::make_shared<SettingOptions>();
    commands.push_back(
        {AddSettingCommand(tool, "config", "Switch the reader's configuration mode", *config, {"on", "off"}),
         [&options, config] { RunConfig(options, *config); }});
    auto timeout = std::make_shared<SettingOptions>();
    commands.push_back({AddSettingCommand(tool, "timeout", "Switch the reader's time-out off", *timeout, {"off"}),
                        [&options, timeout] { RunTimeout(options, *timeout); }});

    auto versionDevice = std::make_shared<int32_t>(kNoDeviceChosen);
    CLI::App* version = tool.add_subcommand("version", "Show the reader's firmware version");
    AddDeviceOption(*version, *versionDevice);
    commands.push_back({version, [&options, versionDevice] { RunVersion(options, *versionDevice); }});

    CLI::App* eeprom = tool.add_subcommand("eeprom", "Read, write or erase the reader's own 64-byte EEPROM");
    eeprom->require_subcommand(1);

    auto read = std::make_shared<EepromOptions>();
    CLI::App* readCommand = eeprom->add_subcommand("read", "Read the EEPROM: a hex dump, or a file with -o");
    AddDeviceOption(*readCommand, read->device);
    AddOutputOption(*readCommand, read->file);
    AddFormatOption(*readCommand, read->format,
                    "bin or hex (a hex dump); default: hex on standard output, bin in a file");
    commands.push_back({readCommand, [&options, read] { RunEepromRead(options, *read); }});

    auto write = std::make_shared<EepromOptions>();
    CLI::App* writeCommand = eeprom->add_subcommand(
        "write", "Write 64 bytes from a file to the EEPROM (the serial number is in bytes 32-33), then compare");
    AddDeviceOption(*writeCommand, write->device);
    writeCommand->add_option("FILE", write->file, "64 bytes: raw, or a hex dump as 'eeprom read' prints it")
        ->required();
    AddFormatOption(*writeCommand, write->format,
                    "bin, hex, or auto (default): a file of printable text is a hex dump");
    writeCommand->add_flag("--no-verify", write->noVerify, "Do not read the EEPROM back");
    commands.push_back({writeCommand, [&options, write] { RunEepromWrite(options, *write); }});

    auto erase = std::make_shared<EepromOptions>();
    CLI::App* eraseCommand = eeprom->add_subcommand(
        "erase", "Erase the EEPROM; the password is asked for without echo, never taken from the command line");
    AddDeviceOption(*eraseCommand, erase->device);
    eraseCommand->add_flag("--password-stdin", erase->passwordFromStdin,
                           "Read the password from the first line of standard input");
    commands.push_back({eraseCommand, [&options, erase] { RunEepromErase(options, *erase); }});
}

}  // namespace tdusb
