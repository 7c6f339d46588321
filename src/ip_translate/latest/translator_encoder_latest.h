// The translator entry of the generic IP plug-in: CreateTranslator and the encoder it makes.
// The encoder keeps nothing: every call parses the architecture text, translates the
// sub-function and encodes the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip_translate/plugin_export.h"
#include "ip_translate/translator_encoder.h"

namespace nyra::compile {
inline namespace latest {

class TranslatorEncoderLatest final : public TranslatorEncoder {
 public:
  // Parses `arch` with the main library's parser (std::runtime_error when it rejects
  // it), translates, and returns per compiler unit one record per IP instruction in program
  // order (sim_serdes.h).
  SimRecords EncodeSim(const std::string& arch, const std::vector<sync::SyncInstruction>& code,
                       const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                       const std::map<instructions::InstrId, Unit>& units) override;
  // Parses `arch` with the main library's parser, then with the plug-in's
  // (std::runtime_error when either rejects it), translates and encodes. The last four
  // arguments are not read: this plug-in writes no instruction dump.
  std::vector<uint8_t> EncodeIp(const std::string& arch,
                                const std::vector<sync::SyncInstruction>& code,
                                const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                                const std::map<instructions::InstrId, Unit>& units,
                                int subfunction_index, const std::string& function_name,
                                bool dump_instr_label, const std::string& dump_instr_path) override;
};

}  // namespace latest
}  // namespace nyra::compile

NYRA_PLUGIN_FACTORIES_BEGIN

// A new TranslatorEncoderLatest; the text is not read (a bad one fails the later calls).
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(
    const std::string& arch);

NYRA_PLUGIN_FACTORIES_END
