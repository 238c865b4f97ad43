// JSON payloads checked against the schemas in docs/json with the tests'
// validator (tests/tool/validate_json.py).
#pragma once

#include <string>
#include <vector>

namespace daemon_test {

// A gtest failure naming what the validator said unless every payload is valid
// against docs/json/`name`.schema.json.
void ExpectValid(const std::string& name, const std::vector<std::string>& payloads);

}  // namespace daemon_test
