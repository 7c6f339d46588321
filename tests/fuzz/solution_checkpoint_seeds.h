// Seeds of the solution checkpoint harness, written by the checkpoint writer: the empty
// solution, one with something in every stored member, and one whose unit map needs 128
// buckets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>

#include "virtual/scheduling/serialize_solution.h"

namespace nyra::fuzz {

// Saves three solutions and hands the resulting files to the corpus as named entries of one
// harness. They share one scratch file under the corpus root, so each save has to be followed by
// its AddFile call before the next save reuses the path. The corpus type is a template parameter
// and needs only root() and AddFile(harness, name, path).
template <typename Corpus>
void AddSolutionCheckpoints(Corpus& corpus) {
  using namespace nyra::compile;
  using namespace nyra::compile::schedule;
  using instructions::InstrId;
  const std::string harness = "solution_checkpoint";
  const std::filesystem::path path = corpus.root() / "solution.tmp";

  SaveSolution(Solution(), path.string());
  corpus.AddFile(harness, "empty", path);

  Solution s;
  s.non_conv_unit_of[InstrId{5}] = Unit{Module::CONVOLUTION, 1};
  s.non_conv_unit_of[InstrId{37}] = Unit{Module::LOAD_TILE, 0};
  // The id is 4294967496, past 32 bits, and its low 32 bits are 200, so narrowing it would turn it
  // into 200.
  s.non_conv_unit_of[InstrId{int64_t{1} << 32 | 200}] = Unit{Module::STORE_TILE, 1};
  s.super_conv_unit_of[200] = Unit{Module::CONVOLUTION, 3};
  s.bank_of[DupOf(buffer::DBuf{7}, 0)] = {Memory::DATA_MEM, 4};
  s.bank_of[DupOf(buffer::DBuf{7}, 300)] = {Memory::DATA_MEM, 5};
  s.bank_of[DupOf(buffer::WBuf{8}, 0)] = {Memory::WEIGHT_MEM, 1};
  s.super_conv_order[200] = {InstrId{6}, InstrId{-1}};
  s.compute_order = {InstrId{9}, ScheduleId{uint64_t{2}}};
  s.load_store_order = {InstrId{1}, InstrId{200}};
  // The indices 0 and 300 are the ones bank_of uses for this buffer above; 300 does not fit in one
  // byte.
  s.duplicates[buffer::DBuf{7}] = {0, 300};
  s.duplicates[buffer::ABuf{4}] = {0};
  s.spread_follower_convs = {InstrId{6}};
  s.spread_super_convs[200] = 2;
  s.conflicting_bufs.emplace(std::make_tuple(InstrId{5}, DupOf(buffer::DBuf{7}, 0)),
                             Span(3, 8, true));
  s.interconnect_group_of[InstrId{5}] = 1;
  s.interconnect_groups[1] = InterconnectConvGroup{
      1, instructions::InterconnectType::SharedData, {InstrId{5}, InstrId{6}}};
  s.buffer_interconnect_groups[buffer::DBuf{7}] = {1};
  SaveSolution(s, path.string());
  corpus.AddFile(harness, "filled", path);

  Solution wide;
  for (int i = 1; i <= 32; ++i) wide.non_conv_unit_of[InstrId{i * 31}] = Unit{Module::MERGE, i};
  SaveSolution(wide, path.string());
  corpus.AddFile(harness, "128_buckets", path);
}

}  // namespace nyra::fuzz
