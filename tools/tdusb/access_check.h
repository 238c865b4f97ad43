// Why a reader cannot be used: the library passes over a reader it cannot
// open, so the tool asks the system about every node that belongs to one.
#pragma once

#include <string>
#include <vector>

namespace tdusb {

struct AccessProblem {
    std::string path;     // the reader's device node
    std::string problem;  // "permission" (the user may not open it) or "held" (another program has it)
    std::string message;  // what is wrong and the remedy, one line
};

// The readers' nodes that this process cannot use, found under `sysfsRoot`
// and `devRoot` (Linux hidraw). Empty where the system gives no such view.
std::vector<AccessProblem> FindAccessProblems(const std::string& sysfsRoot = "/sys",
                                              const std::string& devRoot = "/dev");

// Where the system gives no node to ask about (Windows), what keeps a reader
// from being opened, for a reader that could not be connected to and for a
// scan that found none; empty elsewhere.
std::string ConnectFailureNote();
std::string NoReaderNote();

}  // namespace tdusb
