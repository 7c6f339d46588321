// The reading of architecture and compiler configuration texts that come from outside (an
// artifact, a host's argument): a text that names no architecture or configuration is a user
// error that names the text. Header-only and free of any other dependency, so the main library,
// every IP generation's plug-in and the device runtimes apply the same rule to their own
// records.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

namespace nyra {

// T::FromString(text), which is empty for a text it rejects; throws std::runtime_error
// "Wrong <kind> config '<text>'" then.
template <class T>
T ParseConfigText(const std::string& text, const char* kind) {
  auto parsed = T::FromString(text);
  if (!parsed) throw std::runtime_error(std::string("Wrong ") + kind + " config '" + text + "'");
  return *std::move(parsed);
}

// The architecture record ArchT (the main library's or a plug-in's) of `text`; throws
// std::runtime_error "Wrong arch config '<text>'" for a text that names no architecture.
template <class ArchT>
ArchT ParseArchText(const std::string& text) {
  return ParseConfigText<ArchT>(text, "arch");
}

}  // namespace nyra
