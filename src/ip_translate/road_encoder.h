// The translator encoder every plug-in's CreateTranslator returns, over the plug-in's two roads:
// the simulator records and the IP image of one synchronised sub-function. A generation
// declares its roads with the two signatures below and names its encoder as a RoadEncoder of
// them; the encoder keeps nothing between calls.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "axo/shared/arch_text.h"
#include "config/arch.h"
#include "ip_translate/translator_encoder.h"

namespace nyra::compile {

// `arch` is the architecture YAML text, `code` the sub-function's synchronised program,
// `buffers` where the allocator placed every buffer and `units` the unit of every instruction.
using SimRoad = TranslatorEncoder::SimRecords(
    const std::string& arch, const std::vector<sync::SyncInstruction>& code,
    const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
    const std::map<instructions::InstrId, Unit>& units);
using ImageRoad =
    std::vector<uint8_t>(const std::string& arch, const std::vector<sync::SyncInstruction>& code,
                         const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                         const std::map<instructions::InstrId, Unit>& units);

// The image road of a generation that translates for the main library's architecture and
// encodes for the plug-in's: both parse `arch_text`, the main library's parser first
// (std::runtime_error "Wrong arch config '<text>'" when either rejects it), and the image
// encoder is built before `translate(arch)` translates anything. The architecture outlives the
// translator that refers to it.
template <typename IpArch, typename ImageEncoder, typename Translate>
std::vector<uint8_t> EncodeImageWith(const std::string& arch_text, Translate translate) {
  const Arch arch = ParseArchText<Arch>(arch_text);
  const IpArch ip_arch = ParseArchText<IpArch>(arch_text);
  const ImageEncoder encoder(ip_arch);
  return encoder(translate(arch));
}

template <SimRoad* Sim, ImageRoad* Image>
class RoadEncoder final : public TranslatorEncoder {
 public:
  SimRecords EncodeSim(const std::string& arch, const std::vector<sync::SyncInstruction>& code,
                       const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                       const std::map<instructions::InstrId, Unit>& units) override {
    return Sim(arch, code, buffers, units);
  }
  // The last four arguments are not read: no plug-in writes an instruction dump.
  std::vector<uint8_t> EncodeIp(const std::string& arch,
                                const std::vector<sync::SyncInstruction>& code,
                                const std::map<buffer::BufferVariant, PhysicalBuffer>& buffers,
                                const std::map<instructions::InstrId, Unit>& units, int,
                                const std::string&, bool, const std::string&) override {
    return Image(arch, code, buffers, units);
  }
};

}  // namespace nyra::compile
