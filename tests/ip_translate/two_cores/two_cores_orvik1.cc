// The first-generation IP's half of the three-core program.
#include "ip_translate/orvik1/orvik1_sim_test_util.h"
#include "two_cores.h"

namespace nyra::sim::two_cores {

// Runs the same load and store pair on the first generation's simulator, with the instructions
// built from that generation's own types and serialised by the shared test helper. The tile goes
// in at the buffer's start and the result is taken from kStoreOffset, so the source bytes can't be
// mistaken for stored ones.
CopyRun Orvik1Copy(const std::vector<uint8_t>& tile) {
  namespace o1 = axo::orvik1;
  const std::unique_ptr<Simulator> sim = test::MakeSim({});
  // Room for both copies: 16384 + 4096 = 20480 bytes. The copy below has no bounds check, so the
  // tile must fit.
  sim->ResizeDataBuffer(kStoreOffset + kOrvik1TileBytes);
  std::copy(tile.begin(), tile.end(), sim->DataBufferPtr());

  const o1::Unit load_unit{o1::Mod::LoadTile, 0};
  const o1::Unit store_unit{o1::Mod::StoreTile, 0};
  const o1::Sema loaded{load_unit, store_unit, o1::Mem::DataMem, 0};
  const o1::LoadTile load{.local_addr = {0},
                          .tile_height = 8,
                          .tile_width = 8,
                          .tile_depth = 64,
                          .stride = 8,
                          .incs = {{loaded, true}}};
  const o1::StoreTile store{.local_addr = 0,
                            .ddr_offset = static_cast<uint32_t>(kStoreOffset),
                            .tile_height = 8,
                            .tile_width = 8,
                            .stride = 8,
                            .decs = {{loaded, true}}};
  sim->SetInstructions({compile::Module::LOAD_TILE, 0}, {test::Record(load)});
  sim->SetInstructions({compile::Module::STORE_TILE, 0}, {test::Record(store)});
  CopyRun run;
  // On failure the run keeps its defaults, an empty vector and 0 cycles.
  if (!sim->DoIt(0)) return run;
  run.cycles = sim->GetElapsedLatency();
  run.stored.assign(sim->DataBufferPtr() + kStoreOffset,
                    sim->DataBufferPtr() + kStoreOffset + kOrvik1TileBytes);
  return run;
}

}  // namespace nyra::sim::two_cores
