// The event loop allocates nothing: a counting global allocator sees no allocation between the
// first and the last completion of a 10,000-instruction program, handed over or kept and rerun.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "sim_test_util.h"

namespace {

std::atomic<bool> counting{false};
std::atomic<long> allocations{0};

void* CountedAlloc(std::size_t size) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void* CountedAlignedAlloc(std::size_t size, std::align_val_t align) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1);
  const auto a = static_cast<std::size_t>(align);
  if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return CountedAlloc(size); }
void* operator new[](std::size_t size) { return CountedAlloc(size); }
void* operator new(std::size_t size, std::align_val_t align) {
  return CountedAlignedAlloc(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return CountedAlignedAlloc(size, align);
}
// The nothrow forms too, so that every form allocates where this file's deletes free: the address
// sanitizer's own nothrow operator new (std::stable_sort's buffer, in any test of this program)
// would otherwise be freed by std::free. An allocation through them is counted as well.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
  try {
    return CountedAlignedAlloc(size, align);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& tag) noexcept {
  return operator new(size, align, tag);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

namespace nyra::sim {
namespace {

using testing::DataSema;
using testing::Ip;

// Counts allocations from its first completion to its last, in the runs it is told to count.
class CountingSimulator : public testing::ProbeSimulator {
 public:
  explicit CountingSimulator(int expected) : expected_(expected) {}

  void Count() { seen_ = 0; }

  void Execute_(axo::Unit unit, const MainIpInstruction& instr,
                const debug::Location& location) override {
    if (++seen_ == 1) counting = true;
    ProbeSimulator::Execute_(unit, instr, location);
    if (seen_ == expected_) counting = false;
  }

 private:
  int expected_;
  int seen_ = -(1 << 30);  // no run is counted before Count
};

// How the counted run gets its program.
enum class Road { kHandedOver, kKeptAndRestarted };

class SimulatorAllocation : public ::testing::TestWithParam<Road> {};

TEST_P(SimulatorAllocation, TheEventLoopAllocatesNothing) {
  constexpr int kPairs = 5000;
  CountingSimulator sim(2 * kPairs);
  // Two load units feed two store units in turn; each store frees its load's buffer.
  testing::SimProgram<> program;
  for (int i = 0; i < kPairs; ++i) {
    const auto lane = static_cast<uint32_t>(i % 2);
    const axo::Unit load_unit = Ip(axo::Mod::LoadTile, lane);
    const axo::Unit store_unit = Ip(axo::Mod::StoreTile, lane);
    axo::LoadTile load = testing::Load(4096 * lane);
    load.incs[DataSema(load_unit, store_unit)] = true;
    if (i >= 2) load.decs[DataSema(store_unit, load_unit, true)] = true;
    axo::StoreTile store = testing::Store(4096 * lane);
    store.decs[DataSema(load_unit, store_unit)] = true;
    if (i < kPairs - 2) store.incs[DataSema(store_unit, load_unit, true)] = true;
    program.Add(load_unit, load).Add(store_unit, store);
  }
  if (GetParam() == Road::kHandedOver) {
    program.GiveTo(sim);
  } else {
    // The second run of a kept program starts from an emptied semaphore table.
    const int kept = sim.KeepProgram(program.Records());
    sim.LoadProgram(kept);
    ASSERT_TRUE(sim.DoIt(0));
    ASSERT_TRUE(sim.Restart());
    sim.LoadProgram(kept);
  }
  // The counter sees what the test's own code allocates.
  counting = true;
  delete new int(1);
  counting = false;
  ASSERT_EQ(allocations.load(), 1);
  allocations = 0;
  const size_t before = sim.completions().size();
  sim.Count();
  ASSERT_TRUE(sim.DoIt(0));
  EXPECT_FALSE(counting);
  EXPECT_EQ(sim.completions().size() - before, 2u * kPairs);
  EXPECT_EQ(allocations.load(), 0);
  // Each lane runs its 2500 pairs back to back: 144 cycles per pair.
  EXPECT_EQ(sim.GetElapsedLatency(), 2500 * 144);
}

INSTANTIATE_TEST_SUITE_P(Roads, SimulatorAllocation,
                         ::testing::Values(Road::kHandedOver, Road::kKeptAndRestarted),
                         [](const ::testing::TestParamInfo<Road>& info) {
                           return info.param == Road::kHandedOver ? "HandedOver"
                                                                  : "KeptAndRestarted";
                         });

}  // namespace
}  // namespace nyra::sim
