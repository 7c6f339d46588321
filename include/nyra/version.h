// The version of the main library, as numbers and as the text a host can print.
#pragma once

#include <string>

namespace nyra {

struct NyraAxoVersionInternal {
  static constexpr unsigned kMajor = 1;
  static constexpr unsigned kMinor = 6;
  static constexpr unsigned kPatch = 0;
  // Short commit identifier of the sources the library was built from.
  static const char* const kRevision;

  // "nyra-axo v<major>.<minor>.<patch>+git=<revision>".
  static std::string AsString();
};

// The text of NyraAxoVersionInternal::AsString.
std::string GetNyraxoVersionStr();

}  // namespace nyra
