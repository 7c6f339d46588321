// Runs a compiled module on one road and returns every graph output, for tests that compare
// roads on small networks.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "compile/nv_compile.h"
#include "execute/nv_execute.h"
#include "ir/graph.h"
#include "ir/nodes.h"

namespace nyra::test {

// A compile configuration of one worker, tiles of at most 64 x 64 and the fast schedule.
inline std::string SmallRoadConfig(const std::string& target) {
  return "max_tile_height: 64\nmax_tile_width: 64\ncompiler_workers: 1\ntarget: " + target +
         "\nscheduler_config:\n  mode: Fast\n";
}

// Every output of function `function` of `mod`, compiled for `arch` and `target` and run on
// `input`; outputs start as NaN, so a value no road writes shows. `more_config` is appended to
// the configuration.
inline std::vector<std::vector<float>> RunEveryOutput(const ir::Module& mod,
                                                      const std::string& arch,
                                                      const std::string& target,
                                                      const std::string& function,
                                                      const std::vector<float>& input,
                                                      const std::string& more_config = "") {
  const std::vector<std::uint8_t> art =
      compile::Compile(mod, "arch: " + arch, SmallRoadConfig(target) + more_config);
  const auto ex = execute::CreateExecutor(art, execute::DeviceRunTarget::NONE);
  std::vector<std::vector<float>> outs;
  for (const auto& n : mod.functions.begin()->second.operators)
    if (const auto* o = n.get<ir::OutputNode>())
      for (const auto& t : o->outputs) outs.emplace_back(t.shape.size, NAN);
  std::vector<float> in = input;
  execute::IoBuffers io{in.data()};
  for (auto& b : outs) io.push_back(b.data());
  execute::Execute(ex.get(), function, io);
  return outs;
}

}  // namespace nyra::test
