// The loader of the translator plug-ins: opens one by its bare file name and binds its two
// factories, the translator's encoder and the software simulator.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "ip_translate/simulator_core_base.h"
#include "ip_translate/translator_encoder.h"
#include "ir/tensor.h"

namespace nyra {

enum class TranslatorLibraryVersion : std::int32_t {
  Orvik1 = 0,   // "libaxo-ip-tr-orvik1.so"
  Orvik2c = 1,  // "libaxo-ip-tr-orvik2c.so"
  Latest = 2,   // "libaxo-ip-tr.so"
};

// The translator plug-in of an architecture YAML text: Orvik1 for the first-generation chip
// (its preset name, or a description equal to that preset in the values IsOrvik1 compares),
// otherwise Orvik2c when the architecture sets has_axo2 and Latest when it does not. Text that
// gives no architecture throws std::runtime_error.
TranslatorLibraryVersion GetTranslatorLibVersion(const std::string& arch_text);

// One opened translator plug-in. Every encoder and simulator it creates must be destroyed
// before the loader, since their code lives in the plug-in. An unknown version throws
// std::invalid_argument; a file that cannot be opened or lacks either factory throws
// std::runtime_error with the dynamic loader's error text, and nothing stays open.
class TranslatorLib {
 public:
  explicit TranslatorLib(TranslatorLibraryVersion version);
  ~TranslatorLib();
  TranslatorLib(const TranslatorLib&) = delete;
  TranslatorLib& operator=(const TranslatorLib&) = delete;

  std::unique_ptr<compile::TranslatorEncoder> CreateTranslator(const std::string& arch);
  std::unique_ptr<sim::SimulatorCoreBase> CreateSimulator(
      const std::string& arch, const std::map<std::string, void*>& buffers,
      const std::map<std::string, ir::Shape>& shapes);

 private:
  // Closes the handle and throws "Could not bind function <symbol>(): " with the loader's text.
  [[noreturn]] void FailToBind(const char* condition, const char* symbol);

  void* dl_handle_ = nullptr;
  compile::CreateTranslatorFn create_translator_func_ = nullptr;
  sim::CreateSimulatorFn create_simulator_func_ = nullptr;
};

}  // namespace nyra
