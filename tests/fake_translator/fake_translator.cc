// A translator plug-in file whose encoder writes short, recognisable records instead of IP
// code, so that the artifact writers can be checked byte for byte. Built once per translator
// file name; NYRA_FAKE_TRANSLATOR_VERSION is the TranslatorLibraryVersion of that name.
//
// EncodeIp returns {0xE1, sub-function number, program size, buffer count, unit count,
// version} (counts as their low bytes; the unit count is the number of distinct units in the
// unit map). EncodeSim returns, for every distinct unit of the unit map, one record per
// instruction of that unit: {0x5E, module, unit index, the unit's instruction count, position
// among them, version}. EncodeIp throws std::runtime_error for the function name "throwing".
// Its simulator runs nothing: it keeps its buffers and counts one cycle per record it is given.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ip_translate/plugin_export.h"
#include "ip_translate/simulator_core_base.h"
#include "ip_translate/translator_encoder.h"

namespace {

using nyra::compile::PhysicalBuffer;
using nyra::compile::Unit;
using nyra::compile::buffer::BufferVariant;
using nyra::compile::instructions::InstrId;

constexpr std::uint8_t kVersion = NYRA_FAKE_TRANSLATOR_VERSION;

std::uint8_t Low(std::size_t value) { return static_cast<std::uint8_t>(value & 0xFF); }

std::map<Unit, std::size_t> InstructionsPerUnit(const std::map<InstrId, Unit>& units) {
  std::map<Unit, std::size_t> counts;
  for (const auto& entry : units) ++counts[entry.second];
  return counts;
}

class FakeEncoder : public nyra::compile::TranslatorEncoder {
 public:
  SimRecords EncodeSim(const std::string&, const std::vector<nyra::compile::sync::SyncInstruction>&,
                       const std::map<BufferVariant, PhysicalBuffer>&,
                       const std::map<InstrId, Unit>& units) override {
    SimRecords records;
    for (const auto& [unit, count] : InstructionsPerUnit(units)) {
      std::vector<std::vector<std::uint8_t>>& list = records[unit];
      for (std::size_t k = 0; k < count; ++k) {
        list.push_back({0x5E, Low(static_cast<std::size_t>(unit.type)),
                        Low(static_cast<std::size_t>(unit.index)), Low(count), Low(k), kVersion});
      }
    }
    return records;
  }

  std::vector<std::uint8_t> EncodeIp(const std::string&,
                                     const std::vector<nyra::compile::sync::SyncInstruction>& code,
                                     const std::map<BufferVariant, PhysicalBuffer>& buffers,
                                     const std::map<InstrId, Unit>& units, int subfunction_index,
                                     const std::string& function_name, bool,
                                     const std::string&) override {
    if (function_name == "throwing") throw std::runtime_error("fake translator: refused");
    return {0xE1,
            Low(static_cast<std::size_t>(subfunction_index)),
            Low(code.size()),
            Low(buffers.size()),
            Low(InstructionsPerUnit(units).size()),
            kVersion};
  }
};

class FakeSimulator : public nyra::sim::SimulatorCoreBase {
 public:
  void ResizeDataBuffer(int bytes) override { data_.resize(static_cast<std::size_t>(bytes)); }
  void ResizeWeightBuffer(int bytes) override { weights_.resize(static_cast<std::size_t>(bytes)); }
  std::uint8_t* DataBufferPtr() override { return data_.data(); }
  std::uint8_t* WeightBufferPtr() override { return weights_.data(); }
  void SetInstructions(const Unit&,
                       const std::vector<std::vector<std::uint8_t>>& records) override {
    pending_ += static_cast<int>(records.size());
  }
  void DumpInstructionTrace(const std::filesystem::path&) override {}
  bool DoIt(int) override {
    cycles_ += pending_;
    pending_ = 0;
    return true;
  }
  int GetElapsedLatency() override { return cycles_; }
  void SetTraceTransactions(const std::filesystem::path&, const UnitRecords&) override {}

 private:
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> weights_;
  int pending_ = 0;
  int cycles_ = 0;
};

}  // namespace

NYRA_PLUGIN_FACTORIES_BEGIN
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(
    const std::string&) {
  return std::make_unique<FakeEncoder>();
}
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string&, const std::map<std::string, void*>&,
    const std::map<std::string, nyra::ir::Shape>&) {
  return std::make_unique<FakeSimulator>();
}
NYRA_PLUGIN_FACTORIES_END
