// Opens translator plug-ins by their bare file names, so the dynamic loader's search (the main
// library's run-time path among it) decides which file is used.
#include "ip_translate/ip_translate_api.h"

#include <dlfcn.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <glog/logging.h>

#include "axo/shared/arch_text.h"
#include "base/user_error.h"
#include "config/arch.h"
#include "config/compile_checks.h"

namespace nyra {
namespace {

const char* TranslatorFileName(TranslatorLibraryVersion version) {
  if (version == TranslatorLibraryVersion::Orvik2c) return "libaxo-ip-tr-orvik2c.so";
  if (version == TranslatorLibraryVersion::Latest) return "libaxo-ip-tr.so";
  if (version == TranslatorLibraryVersion::Orvik1) return "libaxo-ip-tr-orvik1.so";
  FailCheck<std::invalid_argument>("false", "Unsupported translator library version!");
}

const char* DlErrorText() {
  const char* text = dlerror();
  return text == nullptr ? "" : text;
}

}  // namespace

TranslatorLibraryVersion GetTranslatorLibVersion(const std::string& arch_text) {
  // IsOrvik1 builds its preset once, in a function-local static, so concurrent first calls
  // are safe.
  const Arch arch = ParseArchText<Arch>(arch_text);
  if (IsOrvik1(arch)) return TranslatorLibraryVersion::Orvik1;
  return arch.has_axo2 ? TranslatorLibraryVersion::Orvik2c : TranslatorLibraryVersion::Latest;
}

TranslatorLib::TranslatorLib(TranslatorLibraryVersion version) {
  dl_handle_ = dlopen(TranslatorFileName(version), RTLD_LAZY);
  if (dl_handle_ == nullptr) {
    FailCheck("dl_handle_ != nullptr",
              std::string("Failed to open shared library: ") + DlErrorText());
  }
  create_translator_func_ =
      reinterpret_cast<compile::CreateTranslatorFn>(dlsym(dl_handle_, "CreateTranslator"));
  if (create_translator_func_ == nullptr) {
    FailToBind("create_translator_func_ != nullptr", "CreateTranslator");
  }
  create_simulator_func_ =
      reinterpret_cast<sim::CreateSimulatorFn>(dlsym(dl_handle_, "CreateSimulator"));
  if (create_simulator_func_ == nullptr) {
    FailToBind("create_simulator_func_ != nullptr", "CreateSimulator");
  }
}

void TranslatorLib::FailToBind(const char* condition, const char* symbol) {
  // The error text must be read before dlclose can replace it.
  const std::string message =
      std::string("Could not bind function ") + symbol + "(): " + DlErrorText();
  dlclose(dl_handle_);
  dl_handle_ = nullptr;
  FailCheck(condition, message);
}

TranslatorLib::~TranslatorLib() { dlclose(dl_handle_); }

std::unique_ptr<compile::TranslatorEncoder> TranslatorLib::CreateTranslator(
    const std::string& arch) {
  return create_translator_func_(arch);
}

std::unique_ptr<sim::SimulatorCoreBase> TranslatorLib::CreateSimulator(
    const std::string& arch, const std::map<std::string, void*>& buffers,
    const std::map<std::string, ir::Shape>& shapes) {
  return create_simulator_func_(arch, buffers, shapes);
}

}  // namespace nyra
