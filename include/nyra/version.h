// The version of the main library, as numbers and as the text a host can print.
#pragma once

#include <string>

// The version of the headers, for tests at compile time. A host built against major version M
// runs with any library of major version M; the CMake package accepts a request for M only.
#define NYRAXO_VERSION_MAJOR 1
#define NYRAXO_VERSION_MINOR 6
#define NYRAXO_VERSION_PATCH 0

namespace nyra {

struct NyraAxoVersionInternal {
  static constexpr unsigned kMajor = NYRAXO_VERSION_MAJOR;
  static constexpr unsigned kMinor = NYRAXO_VERSION_MINOR;
  static constexpr unsigned kPatch = NYRAXO_VERSION_PATCH;
  // Short commit identifier of the sources the library was built from.
  static const char* const kRevision;

  // "nyra-axo v<major>.<minor>.<patch>+git=<revision>".
  static std::string AsString();
};

// The text of NyraAxoVersionInternal::AsString.
std::string GetNyraxoVersionStr();

}  // namespace nyra
