// A translator plug-in file that exports CreateTranslator but not CreateSimulator.
#include <memory>
#include <string>

#include "ip_translate/plugin_export.h"
#include "ip_translate/translator_encoder.h"

NYRA_PLUGIN_FACTORIES_BEGIN
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(
    const std::string&) {
  return nullptr;
}
NYRA_PLUGIN_FACTORIES_END
