// The generic IP's half of the two-core program.
#include <variant>

#include "base/nop_utils.h"
#include "ip_translate/latest/latest_arch_text.h"
#include "ip_translate/latest/simulator_core.h"
#include "two_cores.h"

namespace nyra::sim::two_cores {
namespace {

// Copies one tile from the external data buffer to data memory and back on the generic simulator.
// LatestCopy sizes the buffer, puts the tile at its start, gives one load and one store to their
// modules, runs them and reads the result back. Record makes the byte form that SetInstructions
// takes; its visit assigns the held alternative itself, so the record's field need not be the same
// variant type as the IP's.
std::vector<uint8_t> Record(const axo::LatestIpInstruction& instruction) {
  compile::SerDesInstruction r;
  std::visit([&](const auto& x) { r.instruction = x; }, instruction);
  return NopSerialize(r);
}

}  // namespace

CopyRun LatestCopy(const std::vector<uint8_t>& tile) {
  Simulator sim(axo::Arch::FromString(test::LatestArchText()).value(), {}, {});
  const int channels = sim.arch().channels;
  sim.ResizeDataBuffer(kStoreOffset + 64 * channels);
  std::copy(tile.begin(), tile.end(), sim.DataBufferPtr());

  // The load raises this semaphore and the store lowers it, so the store cannot read data memory
  // before the tile has arrived.
  const axo::Sema loaded{{axo::Mod::LoadTile, 0}, {axo::Mod::StoreTile, 0}, axo::Mem::DataMem, 0};
  axo::LoadTile load{.local_addr = {0},
                     .tile_height = 8,
                     .tile_width = 8,
                     .tile_depth = static_cast<uint32_t>(channels),
                     .stride = 8};
  load.incs = {{loaded, true}};
  axo::StoreTile store{.local_addr = 0,
                       .ddr_offset = static_cast<uint32_t>(kStoreOffset),
                       .tile_height = 8,
                       .tile_width = 8,
                       .stride = 8};
  store.decs = {{loaded, true}};
  sim.SetInstructions({compile::Module::LOAD_TILE, 0}, {Record(load)});
  sim.SetInstructions({compile::Module::STORE_TILE, 0}, {Record(store)});
  CopyRun run;
  // A failed run returns no bytes and zero cycles, which the test's comparisons then reject.
  if (!sim.DoIt(0)) return run;
  run.cycles = sim.GetElapsedLatency();
  run.stored.assign(sim.DataBufferPtr() + kStoreOffset,
                    sim.DataBufferPtr() + kStoreOffset + 64 * channels);
  return run;
}

}  // namespace nyra::sim::two_cores
