// The translator entry of the plug-in: CreateTranslator and the two encoders it makes, one for
// the main IP and one for the reshaper IP. An encoder keeps nothing between calls: each call
// parses the architecture text, translates the sub-function and encodes the result.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip_translate/plugin_export.h"
#include "ip_translate/translator_encoder.h"

namespace nyra::compile {
inline namespace orvik2c {

// The main IP: TranslatorAxo and nyra::axo::Encoder.
class TranslatorEncoderAxo final : public TranslatorEncoder {
 public:
  // Parses `arch` with the main library's parser only (std::runtime_error when it
  // rejects the text).
  SimRecords EncodeSim(const std::string& arch, const std::vector<sync::SyncInstruction>& code,
                       const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                       const std::map<instructions::InstrId, Unit>& units) override;
  // Parses `arch` with both parsers (std::runtime_error when either rejects it); the
  // last four arguments are not read.
  std::vector<uint8_t> EncodeIp(const std::string& arch,
                                const std::vector<sync::SyncInstruction>& code,
                                const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                                const std::map<instructions::InstrId, Unit>& units,
                                int subfunction_index, const std::string& function_name,
                                bool dump_instr_label, const std::string& dump_instr_path) override;
};

// The reshaper IP: TranslatorReshaper and nyra::axo::ReshaperEncoder, whose construction
// refuses an architecture other than the reshaper IP's ("Call with Reshaper IP Arch only")
// before anything is translated.
class TranslatorEncoderReshaper final : public TranslatorEncoder {
 public:
  SimRecords EncodeSim(const std::string& arch, const std::vector<sync::SyncInstruction>& code,
                       const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                       const std::map<instructions::InstrId, Unit>& units) override;
  std::vector<uint8_t> EncodeIp(const std::string& arch,
                                const std::vector<sync::SyncInstruction>& code,
                                const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                                const std::map<instructions::InstrId, Unit>& units,
                                int subfunction_index, const std::string& function_name,
                                bool dump_instr_label, const std::string& dump_instr_path) override;
};

}  // namespace orvik2c
}  // namespace nyra::compile

NYRA_PLUGIN_FACTORIES_BEGIN

// A TranslatorEncoderReshaper when the plug-in's parser reads the text as the reshaper IP, a
// TranslatorEncoderAxo otherwise, also for a text that parser rejects (after its report): the
// main-IP encoder's EncodeSim reads only the main library's parse, its EncodeIp throws
// std::runtime_error for such a text. The text is not kept.
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(
    const std::string& arch);

NYRA_PLUGIN_FACTORIES_END
