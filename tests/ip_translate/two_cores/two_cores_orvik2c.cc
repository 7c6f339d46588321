// The second-generation IP's half of the two-core program.
#include "ip_translate/orvik2c/sim_test_util.h"
#include "two_cores.h"

namespace nyra::sim::two_cores {

// Runs the tile copy on the second generation's simulator, with units, semaphore and instructions
// taken from that generation's test helpers and then adjusted. Both instructions are collected in
// a program, which has to be given to the simulator before DoIt.
CopyRun Orvik2cCopy(const std::vector<uint8_t>& tile) {
  AxoSimulator sim(testing::MainPreset(), {}, {});
  sim.ResizeDataBuffer(kStoreOffset + kOrvik2cTileBytes);
  std::copy(tile.begin(), tile.end(), sim.DataBufferPtr());

  const axo::Unit load_unit = testing::Ip(axo::Mod::LoadTile, 0);
  const axo::Unit store_unit = testing::Ip(axo::Mod::StoreTile, 0);
  const axo::Sema loaded = testing::DataSema(load_unit, store_unit);
  axo::LoadTile load = testing::Load(0, 64);
  load.stride = 8;
  // The load's increment and the store's decrement must name the same semaphore, or the store
  // would not wait for this load.
  load.incs[loaded] = true;
  axo::StoreTile store = testing::Store(0, 64);
  store.ddr_offset = kStoreOffset;
  store.stride = 8;
  store.decs[loaded] = true;
  testing::SimProgram<> program;
  program.Add(load_unit, load).Add(store_unit, store);
  program.GiveTo(sim);
  CopyRun run;
  if (!sim.DoIt(0)) return run;
  run.cycles = sim.GetElapsedLatency();
  run.stored.assign(sim.DataBufferPtr() + kStoreOffset,
                    sim.DataBufferPtr() + kStoreOffset + kOrvik2cTileBytes);
  return run;
}

}  // namespace nyra::sim::two_cores
