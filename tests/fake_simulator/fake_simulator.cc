// A translator plug-in file whose simulator runs a tiny command language instead of IP
// records, so that the simulator runner's buffer placement can be checked byte for byte.
// A record is "C" + source offset, destination offset and byte count (three little-endian
// int32): copy within the data buffer, 10 cycles; "W" copies from the data buffer into the
// weight buffer and "w" from the weight buffer into the data buffer, alike. A record "L" locks
// the program.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ip_translate/plugin_export.h"
#include "ip_translate/simulator_core_base.h"
#include "ip_translate/translator_encoder.h"

namespace {

class FakeSimulator : public nyra::sim::SimulatorCoreBase {
 public:
  void ResizeDataBuffer(int bytes) override { data_.resize(static_cast<std::size_t>(bytes)); }
  void ResizeWeightBuffer(int bytes) override { weights_.resize(static_cast<std::size_t>(bytes)); }
  uint8_t* DataBufferPtr() override { return data_.data(); }
  uint8_t* WeightBufferPtr() override { return weights_.data(); }
  void SetInstructions(const nyra::compile::Unit& unit,
                       const std::vector<std::vector<uint8_t>>& records) override {
    queues_[{static_cast<int>(unit.type), unit.index}] = records;
  }
  void DumpInstructionTrace(const std::filesystem::path&) override {}
  bool DoIt(int) override {
    for (auto& [unit, records] : queues_) {
      for (const auto& record : records) {
        if (record.at(0) == 'L') {
          std::cerr << "fake simulator: locked\n";
          return false;
        }
        std::int32_t v[3];
        std::memcpy(v, record.data() + 1, sizeof v);
        const std::uint8_t kind = record[0];
        std::uint8_t* from = kind == 'w' ? weights_.data() : data_.data();
        std::uint8_t* to = kind == 'W' ? weights_.data() : data_.data();
        std::memmove(to + v[1], from + v[0], static_cast<std::size_t>(v[2]));
        cycles_ += 10;
      }
      records.clear();
    }
    return true;
  }
  int GetElapsedLatency() override { return cycles_; }
  // Keeps no programs; a restart forgets the queues and the time.
  bool Restart() override {
    queues_.clear();
    cycles_ = 0;
    return true;
  }
  void SetTraceTransactions(const std::filesystem::path& dir, const UnitRecords&) override {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "fake_trace.txt") << "traced\n";
  }

 private:
  std::vector<uint8_t> data_;
  std::vector<uint8_t> weights_;
  std::map<std::pair<int, int>, std::vector<std::vector<uint8_t>>> queues_;
  int cycles_ = 0;
};

}  // namespace

NYRA_PLUGIN_FACTORIES_BEGIN
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::compile::TranslatorEncoder> CreateTranslator(
    const std::string&) {
  return nullptr;
}
NYRA_PLUGIN_EXPORT std::unique_ptr<nyra::sim::SimulatorCoreBase> CreateSimulator(
    const std::string&, const std::map<std::string, void*>&,
    const std::map<std::string, nyra::ir::Shape>&) {
  return std::make_unique<FakeSimulator>();
}
NYRA_PLUGIN_FACTORIES_END
