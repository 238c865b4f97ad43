#include "terminal.h"

#include <cstdio>

#include "tool_error.h"

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>
#endif

namespace tdusb {
namespace {

constexpr const char* kNoTerminal =
    "there is no terminal to ask for the password; give it on standard input with "
    "--password-stdin";

enum class KeyAction { Append, Erase, Finish, Cancel };

// The line editing of the prompt: characters, backspace, Enter, Ctrl-C/Ctrl-D.
KeyAction Classify(char c) {
    switch (c) {
        case '\r':
        case '\n':
            return KeyAction::Finish;
        case 0x03:
        case 0x04:
            return KeyAction::Cancel;
        case 0x08:
        case 0x7F:
            return KeyAction::Erase;
        default:
            return KeyAction::Append;
    }
}

template <class ReadKey>
std::string ReadSecretLine(ReadKey readKey) {
    std::string secret;
    char c = 0;
    while (readKey(c)) {
        switch (Classify(c)) {
            case KeyAction::Finish:
                return secret;
            case KeyAction::Cancel:
                FailUsage("the password prompt was cancelled");
            case KeyAction::Erase:
                if (!secret.empty()) secret.pop_back();
                break;
            case KeyAction::Append:
                secret.push_back(c);
                break;
        }
    }
    FailUsage("the password prompt was cancelled");
}

}  // namespace

#if defined(_WIN32)
bool StandardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

std::string PromptSecret(const std::string& prompt) {
    HANDLE input = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    HANDLE output = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    DWORD mode = 0;
    if (input == INVALID_HANDLE_VALUE || output == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) {
        if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
        if (output != INVALID_HANDLE_VALUE) CloseHandle(output);
        FailUsage(kNoTerminal);
    }
    struct Restore {
        HANDLE input, output;
        DWORD mode;
        ~Restore() {
            SetConsoleMode(input, mode);
            DWORD written = 0;
            WriteConsoleA(output, "\r\n", 2, &written, nullptr);
            CloseHandle(input);
            CloseHandle(output);
        }
    } restore{input, output, mode};
    SetConsoleMode(input, mode & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
    DWORD written = 0;
    WriteConsoleA(output, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
    return ReadSecretLine([&](char& c) {
        DWORD got = 0;
        return ReadConsoleA(input, &c, 1, &got, nullptr) && got == 1;
    });
}
#else
bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) != 0;
}

std::string PromptSecret(const std::string& prompt) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios saved{};
    if (tty < 0 || tcgetattr(tty, &saved) != 0) {
        if (tty >= 0) close(tty);
        FailUsage(kNoTerminal);
    }
    // Ctrl-C comes in as a character, so the echo is always switched back on.
    struct Restore {
        int tty;
        termios saved;
        ~Restore() {
            tcsetattr(tty, TCSAFLUSH, &saved);
            [[maybe_unused]] auto written = write(tty, "\n", 1);
            close(tty);
        }
    } restore{tty, saved};
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    tcsetattr(tty, TCSAFLUSH, &quiet);
    [[maybe_unused]] auto written = write(tty, prompt.data(), prompt.size());
    return ReadSecretLine([&](char& c) { return read(tty, &c, 1) == 1; });
}
#endif

}  // namespace tdusb
