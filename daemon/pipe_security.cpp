#include "pipe_security.h"

#include <sddl.h>

#include <vector>

#include "start_error.h"

namespace tallidord {

// Denied first: network logons (NU). Allowed: interactive users (IU, local
// and remote desktop), service logons (SU), LocalSystem (SY), the
// administrators (BA) and the daemon's own account (OW, the pipe's owner),
// which alone may make further instances. A client gets read, write and
// attribute rights only (0x12018b: FILE_READ_DATA, FILE_WRITE_DATA,
// FILE_READ_EA, FILE_READ_ATTRIBUTES, FILE_WRITE_ATTRIBUTES, READ_CONTROL,
// SYNCHRONIZE), not FILE_CREATE_PIPE_INSTANCE, so that no client can
// offer an instance of its own. A client therefore opens the pipe with
// GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES: GENERIC_WRITE maps
// to FILE_APPEND_DATA, the same bit as FILE_CREATE_PIPE_INSTANCE, and is
// refused. P: nothing inherited.
const wchar_t* const kPipeSddl =
    L"D:P(D;;GA;;;NU)(A;;0x12018b;;;IU)(A;;0x12018b;;;SU)(A;;0x12018b;;;SY)"
    L"(A;;0x12018b;;;BA)(A;;GA;;;OW)";

PipeSecurity MakePipeSecurity() {
    PipeSecurity security;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
        throw StartError("cannot make the pipe's security descriptor: error " + std::to_string(::GetLastError()));
    }
    security.descriptor.reset(descriptor);
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = descriptor;
    security.attributes.bInheritHandle = FALSE;
    return security;
}

namespace {

std::optional<std::string> UserOfToken(HANDLE token) {
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0 || size > 4096) return std::nullopt;
    std::vector<unsigned char> buffer(size);
    if (!::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return std::nullopt;
    char* text = nullptr;
    if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) return std::nullopt;
    std::string sid(text);
    ::LocalFree(text);
    return sid;
}

}  // namespace

std::optional<std::string> ClientAccount(HANDLE pipe) {
    if (!::ImpersonateNamedPipeClient(pipe)) return std::nullopt;
    HANDLE token = nullptr;
    // Opened as the daemon (TRUE): the client's token may not let its own user read it back.
    const BOOL opened = ::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    // The loop's thread must never go on as the client.
    if (!::RevertToSelf()) ::ExitProcess(1);
    if (!opened) return std::nullopt;
    auto account = UserOfToken(token);
    ::CloseHandle(token);
    return account;
}

std::string OwnAccount() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    auto account = UserOfToken(token);
    ::CloseHandle(token);
    return account.value_or(std::string());
}

}  // namespace tallidord
