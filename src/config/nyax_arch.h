// Architecture queries of the host program: one hardware parameter by key, and whether
// an operator is supported; also exported under unmangled names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace nyra {

// The decimal text of one architecture parameter; empty when the text does not parse
// or the key is not answered. yaml-cpp's parser exception for text that is not YAML
// reaches the caller.
std::optional<std::string> QueryArchParameter(const std::string& arch_text, const std::string& key);

// False when the text does not parse, or for "TransposedConv2d" on the first-generation
// chip; true otherwise.
bool ArchSupportsOperator(const std::string& arch_text, const std::string& op_name);

}  // namespace nyra

// For callers that bind by plain symbol name. No exception leaves them; null pointers
// and text that is not YAML count as no answer.
extern "C" {
// 0 with the answer copied as by strncpy(out, answer, size); 1 with the buffer zeroed
// when there is no answer.
int QueryArchParameter_Py(const char* arch_text, const char* key, char* out, size_t size);
bool ArchSupportsOperator_Py(const char* arch_text, const char* op_name);
}
