// Texts that are no YAML at all, read by an entry point (a host's argument, an artifact's stored
// text): the parser's error, with the text, in the words of the entry point that read it.
#pragma once

#include <yaml-cpp/exceptions.h>

#include <stdexcept>
#include <string>

namespace nyra {

// `parse()`; when `text` is no YAML, std::runtime_error `refusal` + "'<text>': " + the parser's
// message (its line and column).
template <typename Parse>
auto ParseYamlText(const std::string& text, const std::string& refusal, Parse parse) {
  try {
    return parse();
  } catch (const YAML::ParserException& e) {
    throw std::runtime_error(refusal + "'" + text + "': " + e.what());
  }
}

}  // namespace nyra
