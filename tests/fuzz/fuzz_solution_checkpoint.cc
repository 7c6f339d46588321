// Fuzzing harness of the solution checkpoint reader (LoadSolution): whatever it accepts must
// survive saving and loading again with every stored member unchanged.
#include <optional>

#include "fuzz/fuzz_support.h"
#include "virtual/scheduling/serialize_solution.h"

namespace {

using nyra::compile::schedule::Solution;

// Walks the two conflicting_bufs maps in step. The size check above keeps j from running past its
// end, because the loop tests i alone.
bool SameStoredMembers(const Solution& a, const Solution& b) {
  if (!(a.non_conv_unit_of == b.non_conv_unit_of)) return false;
  if (a.conflicting_bufs.size() != b.conflicting_bufs.size()) return false;
  for (auto i = a.conflicting_bufs.begin(), j = b.conflicting_bufs.begin();
       i != a.conflicting_bufs.end(); ++i, ++j) {
    // The member temporary is compared on its own beside ==, so a change in it counts whatever
    // that operator covers.
    if (i->first != j->first || !(i->second == j->second) ||
        i->second.temporary != j->second.temporary) {
      return false;
    }
  }
  return a.super_conv_unit_of == b.super_conv_unit_of && a.bank_of == b.bank_of &&
         a.super_conv_order == b.super_conv_order && a.compute_order == b.compute_order &&
         a.load_store_order == b.load_store_order && a.duplicates == b.duplicates &&
         a.spread_follower_convs == b.spread_follower_convs &&
         a.spread_super_convs == b.spread_super_convs &&
         a.interconnect_group_of == b.interconnect_group_of &&
         a.interconnect_groups == b.interconnect_groups &&
         a.buffer_interconnect_groups == b.buffer_interconnect_groups;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nyra::compile::schedule;
  // A reference to the one scratch path, which stays the same for each input of the process.
  const std::string& path = nyra::fuzz::WriteScratch(data, size);
  std::optional<Solution> first;
  if (nyra::fuzz::Refuses([&] { first = LoadSolution(path); })) return 0;

  // Overwrites the fuzz input in the same file, which is fine because the solution is already in
  // memory.
  SaveSolution(*first, path);
  // This second load runs outside Refuses, so an exception here escapes as a finding instead of
  // passing for refused input.
  if (!SameStoredMembers(*first, LoadSolution(path))) {
    nyra::fuzz::RoundTripFailed("solution checkpoint");
  }
  return 0;
}
