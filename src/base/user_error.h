// Errors that user input causes (configuration, architecture text, files, caller buffers).
// Use these helpers instead of writing the texts by hand; glog CHECK stays for invariants.
#pragma once

#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nyra {

// "Check failed: <condition> <message>": the text glog's CHECK would log, so that a failure
// the host can cause reads the same whether it is a check or an exception.
std::string CheckFailedText(std::string_view condition, std::string_view message);

// Throws Error (std::runtime_error or std::invalid_argument) with CheckFailedText.
template <typename Error = std::runtime_error>
[[noreturn]] void FailCheck(std::string_view condition, std::string_view message) {
  throw Error(CheckFailedText(condition, message));
}

// The two-value form of glog's CHECK_EQ and friends:
// "Check failed: <condition> (<a> vs. <b>) <message>".
template <typename Error = std::runtime_error, typename A, typename B>
[[noreturn]] void FailCheckValues(std::string_view condition, const A& a, const B& b,
                                  std::string_view message) {
  std::ostringstream values;
  values << condition << " (" << a << " vs. " << b << ")";
  throw Error(CheckFailedText(values.str(), message));
}

// "Assert failed: <condition>", followed by " <message>" when there is one, as
// std::runtime_error: the form of the artifact readers' checks.
[[noreturn]] void FailAssert(std::string_view condition, std::string_view message = {});

// "Error: Deserialization: <what>": the prefix of every reader's error for malformed input.
std::string DeserializationErrorText(std::string_view what);

// Throws std::runtime_error with DeserializationErrorText.
[[noreturn]] void ThrowDeserializationError(std::string_view what);

}  // namespace nyra
