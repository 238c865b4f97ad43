/*
 * Checks JSON payloads against a named schema by writing them one per line to a temporary file and
 * running a Python validator over it, whose exit status decides the test and whose output explains
 * a failure.
 */
#include "json_schema.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "daemon_process.h"

namespace daemon_test {

void ExpectValid(const std::string& name, const std::vector<std::string>& payloads) {
    TempFolder folder;
    const std::string lines = folder.path + "/lines.json";
    {
        // The inner scope closes the file, flushing it before the validator reads it.
        std::ofstream file(lines);
        for (const std::string& payload : payloads) file << payload << "\n";
    }
    const std::string command = std::string("python3 ") + TDUSB_VALIDATOR + " " + TDUSB_SCHEMA_DIR + "/" + name +
                                ".schema.json --lines < " + lines + " 2>&1";
    FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    std::string said;
    char buffer[512];
    while (const size_t got = std::fread(buffer, 1, sizeof buffer, run)) said.append(buffer, got);
    EXPECT_EQ(::pclose(run), 0) << name << ": " << said;
}

}  // namespace daemon_test
