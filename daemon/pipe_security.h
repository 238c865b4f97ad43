// Who may open the daemon's pipe, and who is at its other end. The pipe's
// security descriptor admits the interactive and the service users of this
// machine and refuses network logons (beside PIPE_REJECT_REMOTE_CLIENTS);
// a client's account is the user of its token.
#pragma once

#include <windows.h>

#include <memory>
#include <optional>
#include <string>

namespace tallidord {

// The descriptor, in the form CreateNamedPipe takes it; LocalFree'd by the
// deleter. A StartError when the system cannot make it.
struct LocalFreed {
    void operator()(void* memory) const { ::LocalFree(memory); }
};
struct PipeSecurity {
    SECURITY_ATTRIBUTES attributes{};
    std::unique_ptr<void, LocalFreed> descriptor;
};
PipeSecurity MakePipeSecurity();

// The SDDL of that descriptor (for the tests and the diagnostics).
extern const wchar_t* const kPipeSddl;

// The user SID of the client's token, as text ("S-1-5-21-..."), through the
// client's impersonation; nothing when it cannot be read (the client is
// then refused).
std::optional<std::string> ClientAccount(HANDLE pipe);
// The user SID of the daemon's own token.
std::string OwnAccount();

}  // namespace tallidord
