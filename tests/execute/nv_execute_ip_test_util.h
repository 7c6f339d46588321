// Fixtures of the IP executor tests: architecture texts with a chosen channel count, areas and
// modules, all run on the fake device runtime (the Xilinx runtime's file name).
#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "execute/nv_execute_ip.h"
#include "fake_runtime/fake_runtime_events.h"
#include "support/arch_test_util.h"

namespace nyra::testing {

inline constexpr execute::DeviceRunTarget kFakeTarget = execute::DeviceRunTarget::XILINX_U50;
inline constexpr std::uint8_t kUntouched = 0xEE;  // the fake's fill of its host buffers

// A full architecture description whose `channels` is `channels`.
inline std::string ArchWithChannels(int channels) {
  std::string text;
  std::istringstream lines(FullDescription(ExpectedPresetNamed("AXOK185R0001")));
  for (std::string line; std::getline(lines, line);) {
    text += line.rfind("channels:", 0) == 0 ? "channels: " + std::to_string(channels) : line;
    text += "\n";
  }
  return text;
}

inline axo::IoArea Area(int idx, std::vector<std::int32_t> shape, int size, bool reorder = false,
                        bool internal = false) {
  return {.is_internal = internal,
          .layout_flag = reorder,
          .idx = idx,
          .size = size,
          .shape = std::move(shape)};
}

// One function "f" with one sub-function of the given areas.
inline execute::IpModule OneFunction(int channels, std::vector<axo::IoArea> inputs,
                                     std::vector<axo::IoArea> outputs, execute::QtzMap qtz,
                                     int batch_cutting_factor = 1) {
  execute::IpModule module{.arch = ArchWithChannels(channels),
                           .qtz_map = std::move(qtz),
                           .batch_cutting_factor = batch_cutting_factor};
  axo::Function function;
  function.subfunctions.push_back({.inputs = std::move(inputs), .outputs = std::move(outputs)});
  module.functions.emplace("f", std::move(function));
  return module;
}

// The input bytes the device saw at each run, for area `idx`.
inline std::vector<std::vector<std::uint8_t>> RunInputs(int idx) {
  std::vector<std::vector<std::uint8_t>> runs;
  for (const FakeRuntimeEvent& event : FakeRuntimeEvents()) {
    if (event.what == "run-input" && event.idx == idx) runs.push_back(event.bytes);
  }
  return runs;
}

inline int CountEvents(const std::string& what) {
  int count = 0;
  for (const FakeRuntimeEvent& event : FakeRuntimeEvents()) count += event.what == what;
  return count;
}

}  // namespace nyra::testing
