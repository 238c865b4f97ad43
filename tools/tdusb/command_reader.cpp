// The reader's own settings and memory: led, config, timeout, version and
// eeprom read|write|erase.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>

#include "commands.h"
#include "safe_text.h"
#include "secret.h"
#include "terminal.h"
#include "trace.h"

namespace tdusb {
namespace {

// Reads and writes always cover the whole EEPROM, so this is both the buffer size and the only
// input length that a write accepts.
constexpr int32_t kEepromSize = 64;
constexpr size_t kEepromSerialOffset = 32;  // little-endian, two bytes
constexpr int32_t kFirmwareVersionSize = 64;

// Shared by led, config and timeout. The parser admits only the words given to AddSettingCommand,
// so the run functions do not check value again.
struct SettingOptions {
    int32_t device = kNoDeviceChosen;
    std::string value;
};

void RunLed(const ToolOptions& options, const SettingOptions& led) {
    // The keys must match the words registered for led in AddReaderCommands: a word accepted there
    // but absent here would make at() throw std::out_of_range.
    const std::map<std::string, int32_t> colors{{"green", TD_LED_GREEN}, {"red", TD_LED_RED}, {"off", TD_LED_OFF}};
    OnReader(options, led.device, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        Check(session, session.api().setLED(id, colors.at(led.value)), fmt::format("setting the LED of reader {}", id));
        PrintStatus(options, {{"reader", id}, {"led", led.value}}, fmt::format("reader {}: LED {}", id, led.value));
    });
}

void RunConfig(const ToolOptions& options, const SettingOptions& config) {
    OnReader(options, config.device, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        // Any word but "on" would switch the mode off; the parser's list of "on" and "off" is what
        // keeps other words out.
        const bool on = config.value == "on";
        Check(session, session.api().setSettingmode(id, on ? 1 : 0),
              fmt::format("switching the configuration mode of reader {} {}", id, config.value));
        PrintStatus(options, {{"reader", id}, {"configMode", on}},
                    fmt::format("reader {}: configuration mode {}", id, config.value));
    });
}

// Does not look at timeout.value, because "off" is the only word the parser accepts. Accepting
// another word would need a branch here.
void RunTimeout(const ToolOptions& options, const SettingOptions& timeout) {
    OnReader(options, timeout.device, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        Check(session, session.api().deactivateTimeout(id), fmt::format("switching the time-out of reader {} off", id));
        PrintStatus(options, {{"reader", id}, {"timeout", false}}, fmt::format("reader {}: time-out off", id));
    });
}

void RunVersion(const ToolOptions& options, int32_t requested) {
    OnReader(options, requested, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        // Zero-filled, so whatever the library leaves unwritten reads as the end of the text.
        char version[kFirmwareVersionSize] = {};
        Check(session, session.api().getFirmwareVersion(id, version, kFirmwareVersionSize),
              fmt::format("reading the firmware version of reader {}", id));
        // The trimmed text goes into the JSON as it is, and is escaped only for the text line.
        const std::string text = TrimmedText(FieldText(version));
        PrintResult(options, {{"reader", id}, {"firmwareVersion", text}},
                    fmt::format("reader {}: firmware {}", id, tdcli::Escaped(text)));
    });
}

// Serves all three eeprom subcommands, each with an instance of its own: file and format matter to
// read and write, noVerify to write, passwordFromStdin to erase.
struct EepromOptions {
    int32_t device = kNoDeviceChosen;
    std::string file;  // write: the input; read: the output, empty for standard output
    DataFormat format = DataFormat::Auto;
    bool noVerify = false;
    bool passwordFromStdin = false;
};

// Used by both eeprom read and the check after a write. A failing library call is reported through
// Check, so callers get either all 64 bytes or a failure.
std::vector<uint8_t> ReadEeprom(const Session& session, int32_t id) {
    std::vector<uint8_t> data(kEepromSize);
    Check(session, session.api().readDataFromEEPROM(id, data.data(), kEepromSize),
          fmt::format("reading the EEPROM of reader {}", id));
    return data;
}

void RunEepromRead(const ToolOptions& options, const EepromOptions& eeprom) {
    // Refused before a session is opened, so a wrong combination of options never touches the
    // reader.
    if (options.json && eeprom.file == kStandardStream) {
        FailUsage("--json and -o - would both write to standard output");
    }
    OnReader(options, eeprom.device, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        const auto data = ReadEeprom(session, id);
        // The low byte comes first, and the shift is done before the OR: 0x39 and 0x30 give 0x39 |
        // 0x3000 = 12345. The bytes are unsigned, so the result lies between 0 and 65535.
        const int serial = data[kEepromSerialOffset] | data[kEepromSerialOffset + 1] << 8;
        // The number is stored as text, as the list command does with its serialNumber.
        Json json{{"reader", id}, {"serialNumber", std::to_string(serial)}};
        if (eeprom.file.empty() && options.json) {
            json["data"] = HexString(data);
            PrintJson(json);
        } else if (eeprom.file.empty()) {
            // No status line follows here, so standard output carries nothing but the data.
            WriteData("", data, eeprom.format, 0);
        } else {
            WriteData(eeprom.file, data, eeprom.format, 0);
            json["file"] = eeprom.file;
            PrintStatus(options, json, fmt::format("reader {}: EEPROM read into {}", id, FileName(eeprom.file, false)));
        }
    });
}

void RunEepromWrite(const ToolOptions& options, const EepromOptions& eeprom) {
    // The input is read and checked in full before OnReader, so a bad file fails without anything
    // being sent to a reader.
    const ByteData input = ReadDataFile(eeprom.file, eeprom.format,
                                        {kEepromSize, fmt::format("the EEPROM takes exactly {} bytes", kEepromSize)});
    // The size alone is not enough, since a hex dump can start elsewhere: 64 bytes listed from
    // offset 00000020 are refused too, and the message then names that offset.
    if (input.bytes.size() != kEepromSize || input.firstOffset != 0) {
        FailUsage(fmt::format("{} holds {} bytes{}; the EEPROM takes exactly {} from offset 0",
                              FileName(eeprom.file, true), input.bytes.size(),
                              input.firstOffset != 0 ? fmt::format(" from offset {:08X}", input.firstOffset) : "",
                              kEepromSize));
    }
    OnReader(options, eeprom.device, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        Check(session, session.api().writeDataToEEPROM(id, input.bytes.data(), kEepromSize),
              fmt::format("writing the EEPROM of reader {}", id));
        // The flag is tested first, so --no-verify also saves the read. A difference in any of the
        // 64 bytes fails the command before the status is printed, but the write has already
        // happened and is not undone.
        if (!eeprom.noVerify && ReadEeprom(session, id) != input.bytes) {
            FailReader(fmt::format("verifying the EEPROM of reader {}: it does not read back as written", id));
        }
        // "verified": false means that no comparison was made; a failed comparison never gets this
        // far.
        PrintStatus(options, {{"reader", id}, {"file", eeprom.file}, {"verified", !eeprom.noVerify}},
                    fmt::format("reader {}: EEPROM written{}", id, eeprom.noVerify ? "" : ", verified"));
    });
}

// Fills the caller's SecretText instead of returning one, so the password stays in the one object
// that the caller wipes.
void ReadPassword(const EepromOptions& eeprom, int32_t requested, SecretText& password) {
    if (eeprom.passwordFromStdin) {
        ReadSecretFromStandardInput(password);
    } else {
        // The prompt comes before a reader is chosen, so it can name one only if its ID was given
        // with the command.
        PromptSecret(requested == kNoDeviceChosen
                         ? std::string("Password to erase the reader's EEPROM: ")
                         : fmt::format("Password to erase the EEPROM of reader {}: ", requested),
                     password);
    }
    // Applies to both sources, and stops the erase before a session is opened.
    if (password.size == 0) FailUsage("the password is empty");
}

void RunEepromErase(const ToolOptions& options, const EepromOptions& eeprom) {
    // Asked before anything is sent; wiped once sent, and on every other way out.
    SecretText password;
    ReadPassword(eeprom, eeprom.device, password);
    OnReader(options, eeprom.device, ReaderMode::Firmware, [&](const Session& session, int32_t id) {
        // Declared outside the block so that the result outlives the masking object, whose scope
        // is just the one call that carries the password.
        int32_t result = 0;
        {
            const SecretInTrace masked;
            result = session.api().deleteEEPROM(id, SecretChars(password));
        }
        // Comes before Check, because a failed result leaves the function there and the password
        // is not needed for the message.
        WipeSecret(password);
        Check(session, result, fmt::format("erasing the EEPROM of reader {}", id));
        PrintStatus(options, {{"reader", id}, {"erased", true}}, fmt::format("reader {}: EEPROM erased", id));
    });
}

// The parser writes into setting later, when the command line is parsed, so the caller must keep
// the object alive until then. The same list of values feeds both the help text and the check.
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
    // The parser holds references into this object and the handler runs after this function has
    // returned. The copy of the shared pointer in the handler keeps it alive; a local object would
    // dangle. The other commands below use the same pattern.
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

    // This command has no value besides the device, so a shared integer does in place of an
    // options struct.
    auto versionDevice = std::make_shared<int32_t>(kNoDeviceChosen);
    CLI::App* version = tool.add_subcommand("version", "Show the reader's firmware version");
    AddDeviceOption(*version, *versionDevice);
    commands.push_back({version, [&options, versionDevice] { RunVersion(options, *versionDevice); }});

    CLI::App* eeprom = tool.add_subcommand("eeprom", "Read, write or erase the reader's own 64-byte EEPROM");
    // A bare "eeprom" is thus a usage error; only its subcommands get a handler in commands.
    eeprom->require_subcommand(1);

    auto read = std::make_shared<EepromOptions>();
    CLI::App* readCommand = eeprom->add_subcommand("read", "Read the EEPROM: a hex dump, or a file with -o");
    AddDeviceOption(*readCommand, read->device);
    // Without -o the file name stays empty, which RunEepromRead takes as standard output.
    AddOutputOption(*readCommand, read->file);
    AddFormatOption(*readCommand, read->format,
                    "bin or hex (a hex dump); default: hex on standard output, bin in a file");
    commands.push_back({readCommand, [&options, read] { RunEepromRead(options, *read); }});

    auto write = std::make_shared<EepromOptions>();
    CLI::App* writeCommand = eeprom->add_subcommand(
        "write", "Write 64 bytes from a file to the EEPROM (the serial number is in bytes 32-33), then compare");
    AddDeviceOption(*writeCommand, write->device);
    // Being required, FILE has no default: standard input is read only when "-" is given.
    writeCommand
        ->add_option("FILE", write->file,
                     "64 bytes: raw, or a hex dump as 'eeprom read' prints it; '-': standard input")
        ->required();
    AddFormatOption(*writeCommand, write->format,
                    "bin, hex, or auto (default): a file of printable text is a hex dump");
    writeCommand->add_flag("--no-verify", write->noVerify, "Do not read the EEPROM back");
    commands.push_back({writeCommand, [&options, write] { RunEepromWrite(options, *write); }});

    auto erase = std::make_shared<EepromOptions>();
    CLI::App* eraseCommand = eeprom->add_subcommand(
        "erase", "Erase the EEPROM; the password is asked for without echo, never taken from the command line");
    AddDeviceOption(*eraseCommand, erase->device);
    // Without the flag RunEepromErase prompts for the password; there is no option that takes the
    // password itself.
    eraseCommand->add_flag("--password-stdin", erase->passwordFromStdin,
                           "Read the password from the first line of standard input");
    commands.push_back({eraseCommand, [&options, erase] { RunEepromErase(options, *erase); }});
}

}  // namespace tdusb
