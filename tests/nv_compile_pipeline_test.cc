// The compile road: internal pipeline, per-subgraph tasks and the entry points.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "artifact.h"
#include "nv_compile.h"
#include "support/host_cnn.h"
#include "support/temp_dir.h"

namespace {

using nyra::compile::ExecutionTarget;

// Lowers one small quantised CNN and inspects the returned map of functions, without running the
// network.
const std::string kArch = "arch: AXOM180R0001";
const std::string kFast =
    "target: Empty\nmax_tile_height: 64\nmax_tile_width: 64\nscheduler_config:\n  mode: Fast\n";

// The fatal size check comes first, and the one on subfunctions stops the test before element 0 of
// an empty list is read; at() throws if "qnet" is absent.
TEST(CompileToLow, CompilesASmallCnnForTheEmptyTarget) {
  const auto low = nyra::compile::CompileToLow(nyra::test::HostQuantizedModule(), kArch, kFast);
  ASSERT_EQ(low.size(), 1u);
  const nyra::compile::FuncLow& f = low.at("qnet");
  EXPECT_FALSE(f.params.empty());
  ASSERT_FALSE(f.subfunctions.empty());
  EXPECT_FALSE(f.subfunctions[0].program.empty());
}

}  // namespace
