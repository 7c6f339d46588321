// Texts of the errors that user input causes.
#include "base/user_error.h"

namespace nyra {

// Builds the failure messages and throws some of them as std::runtime_error. The text builders
// only return strings, which lets FailCheck in the header choose the exception type.
std::string CheckFailedText(std::string_view condition, std::string_view message) {
  std::string text = "Check failed: ";
  text.append(condition);
  text += ' ';
  text.append(message);
  return text;
}

void FailAssert(std::string_view condition, std::string_view message) {
  std::string text = "Assert failed: ";
  text.append(condition);
  // Without a message, the text ends at the condition, with no trailing space.
  if (!message.empty()) {
    text += ' ';
    text.append(message);
  }
  throw std::runtime_error(text);
}

std::string DeserializationErrorText(std::string_view what) {
  std::string text = "Error: Deserialization: ";
  text.append(what);
  return text;
}

void ThrowDeserializationError(std::string_view what) {
  throw std::runtime_error(DeserializationErrorText(what));
}

}  // namespace nyra
