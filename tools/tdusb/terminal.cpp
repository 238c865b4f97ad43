/*
 * Reads a password one byte at a time into the caller's SecretText, from standard input or from
 * the terminal. Both versions of PromptSecret, for Windows and for POSIX, switch the terminal to
 * single unechoed keys and hand ReadSecretLine a lambda that fetches one key. Errors leave as
 * exceptions, so small local structs do the tidying in their destructors: they wipe the last byte
 * read and put the terminal mode back.
 */
#include "terminal.h"

#include <fmt/format.h>

#include <cerrno>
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

// The longest password one command to the reader carries: its reports are
// counted in one byte, 62 characters each. A line may hold one more, the
// carriage return of a line end; reading stops there, so an endless input
// ends at once.
constexpr size_t kLongestPassword = 255 * 62;

// The message promises that nothing was sent, so this may be called only before the password goes
// to the reader. `where` completes the sentence, as in "the password typed is longer than 15810
// characters".
[[noreturn]] void FailLongPassword(const char* where) {
    FailUsage(
        fmt::format("the password {} is longer than {} characters, the most one command to the reader "
                    "carries; nothing was sent",
                    where, kLongestPassword));
}

enum class KeyAction { Append, Erase, Finish, Cancel };

// The line editing of the prompt: characters, backspace, Enter, Ctrl-C/Ctrl-D.
KeyAction Classify(char c) {
    // Enter may arrive as either line-end character, and terminals differ on whether Backspace
    // sends 0x08 or 0x7F, so both of each pair count.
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
void ReadSecretLine(ReadKey readKey, SecretText& secret) {
    char c = 0;
    // Wipes the last key on every way out, the exceptions included.
    struct WipeKey {
        char& c;
        ~WipeKey() { WipeMemory(&c, 1); }
    } wipeKey{c};
    while (readKey(c)) {
        switch (Classify(c)) {
            case KeyAction::Finish:
                return;
            case KeyAction::Cancel:
                FailUsage("the password prompt was cancelled");
            case KeyAction::Erase:
                DropLastSecretChar(secret);
                break;
            case KeyAction::Append:
                // Tested before appending: character 15810 is still taken, and the next one fails.
                if (secret.size == kLongestPassword) FailLongPassword("typed");
                AppendSecret(secret, c);
                break;
        }
    }
    // Input that ends before Enter counts as cancelled, so half a password is not taken for a
    // whole one.
    FailUsage("the password prompt was cancelled");
}

// One byte of standard input, unbuffered.
#if defined(_WIN32)
bool ReadStandardInputByte(char& c) {
    return _read(0, &c, 1) == 1;
}
#else
bool ReadStandardInputByte(char& c) {
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, &c, 1);
        if (got == 1) return true;
        // A signal can interrupt the read before a byte arrives; without the retry that would pass
        // for the end of input and cut the password short.
        if (got < 0 && errno == EINTR) continue;
        return false;
    }
}
#endif

}  // namespace

void ReadSecretFromStandardInput(SecretText& secret) {
    char c = 0;
    struct WipeByte {
        char& c;
        ~WipeByte() { WipeMemory(&c, 1); }
    } wipeByte{c};
    // Tells no input at all, which is an error, from an empty line, which gives an empty password.
    bool any = false;
    while (ReadStandardInputByte(c)) {
        any = true;
        if (c == '\n') break;
        if (c == '\0') {
            FailUsage(
                "the password on standard input holds a NUL byte, which a password cannot carry; nothing was "
                "sent");
        }
        // Uses > where the prompt uses ==, leaving room for a carriage return: 15810 characters
        // and '\r' fit, and the byte after that fails unless it is the newline.
        if (secret.size > kLongestPassword) FailLongPassword("on standard input");
        AppendSecret(secret, c);
    }
    if (!any) FailUsage("no password on standard input");
    // Comes before the final length test, so that the '\r' of a Windows line end does not count
    // against a password of full length.
    if (secret.size > 0 && secret.text[secret.size - 1] == '\r') DropLastSecretChar(secret);
    if (secret.size > kLongestPassword) FailLongPassword("on standard input");
}

#if defined(_WIN32)
bool StandardErrorIsTerminal() {
    return _isatty(_fileno(stderr)) != 0;
}

void PromptSecret(const std::string& prompt, SecretText& secret) {
    // CONIN$ and CONOUT$ reach the console itself even when the standard streams are redirected.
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
    // Built before the mode changes, so a cancelled or overlong entry also gets the old mode back.
    // The line break is written because the person's Enter was not echoed.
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
    // Without processed input Ctrl-C arrives as character 0x03, which Classify turns into a
    // cancel.
    SetConsoleMode(input, mode & ~(ENABLE_ECHO_INPUT | ENABLE_LINE_INPUT | ENABLE_PROCESSED_INPUT));
    DWORD written = 0;
    WriteConsoleA(output, prompt.data(), static_cast<DWORD>(prompt.size()), &written, nullptr);
    ReadSecretLine(
        [&](char& c) {
            DWORD got = 0;
            return ReadConsoleA(input, &c, 1, &got, nullptr) && got == 1;
        },
        secret);
}
#else
bool StandardErrorIsTerminal() {
    return isatty(STDERR_FILENO) != 0;
}

void PromptSecret(const std::string& prompt, SecretText& secret) {
    const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    termios saved{};
    if (tty < 0 || tcgetattr(tty, &saved) != 0) {
        // Restore does not exist yet at this point, so the descriptor has to be closed by hand.
        if (tty >= 0) close(tty);
        FailUsage(kNoTerminal);
    }
    // Ctrl-C comes in as a character, so the echo is always switched back on.
    struct Restore {
        int tty;
        termios saved;
        ~Restore() {
            // TCSAFLUSH also discards unread input, so keys typed after Enter do not spill into
            // the shell.
            tcsetattr(tty, TCSAFLUSH, &saved);
            [[maybe_unused]] auto written = write(tty, "\n", 1);
            close(tty);
        }
    } restore{tty, saved};
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG);
    // With line mode off, these two make read wait, without a time limit, until one byte is there.
    quiet.c_cc[VMIN] = 1;
    quiet.c_cc[VTIME] = 0;
    tcsetattr(tty, TCSAFLUSH, &quiet);
    [[maybe_unused]] auto written = write(tty, prompt.data(), prompt.size());
    ReadSecretLine([&](char& c) { return read(tty, &c, 1) == 1; }, secret);
}
#endif

}  // namespace tdusb
