// The version text of the main library; the build supplies the revision identifier.
#include "config/nyraxo_version.h"

#ifndef NYRA_GIT_REVISION
#error "NYRA_GIT_REVISION must be defined by the build"
#endif

namespace nyra {

const char* const NyraAxoVersionInternal::kRevision = NYRA_GIT_REVISION;

std::string NyraAxoVersionInternal::AsString() {
  return "nyra-axo v" + std::to_string(kMajor) + "." + std::to_string(kMinor) + "." +
         std::to_string(kPatch) + "+git=" + kRevision;
}

std::string GetNyraxoVersionStr() { return NyraAxoVersionInternal::AsString(); }

}  // namespace nyra
