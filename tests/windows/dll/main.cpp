// The test program's entry: the tests, or the second process of one.
#include <gtest/gtest.h>

#include <cstring>

#include "second_process.h"

// Compares the first argument with four switches before InitGoogleTest sees the command line, so a
// process started by a test returns its role's exit code and runs no tests itself.
int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], kSecondProcessSwitch) == 0) return RunSecondProcess(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], kExitWhileWatchingSwitch) == 0) return RunExitWhileWatching(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], kBesidePlantedSwitch) == 0) return RunBesidePlanted(argc, argv);
    if (argc >= 2 && std::strcmp(argv[1], kDiagnosticsSwitch) == 0) return RunDiagnosticsScenario(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
