// The kernel windows a convolution's weight block is loaded in when it passes one weight bank,
// shared by the integer and the bf16 convolution handlers.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "virtual/data_deps.h"

namespace nyra::compile {

// The kernel windows a block of kh x kw kernel positions of `words` weight words each is
// loaded in, each window's weights fitting one weight bank of `bank` words: none (the whole
// block in one load) when the block fits; else runs of whole kernel rows; else, a single row
// passing a bank, runs of one row's columns. The runs of one kind are as even as they can be.
// The blob holds the positions row by row, so every window is one contiguous run of it.
// Throws naming convolution `node` when one kernel position passes a bank.
inline std::vector<KernelWindow> BankWindows(const std::string& node, int32_t kh, int32_t kw,
                                             int64_t words, int64_t bank) {
  if (int64_t{kh} * kw * words <= bank) return {};
  const auto runs = [](int32_t extent, int64_t per_load) {
    const int32_t count = static_cast<int32_t>((extent + per_load - 1) / per_load);
    std::vector<std::pair<int32_t, int32_t>> result;
    for (int32_t i = 0, start = 0; i < count; ++i) {
      const int32_t end = static_cast<int32_t>(int64_t{extent} * (i + 1) / count);
      result.emplace_back(start, end - start);
      start = end;
    }
    return result;
  };
  std::vector<KernelWindow> windows;
  if (const int64_t rows = bank / (int64_t{kw} * words); rows >= 1) {
    for (const auto& [row, count] : runs(kh, rows)) windows.push_back({row, count, 0, kw});
    return windows;
  }
  const int64_t cols = bank / words;
  if (cols < 1) {
    throw std::runtime_error("Convolution '" + node + "': one kernel position holds " +
                             std::to_string(words) + " weight words, more than a weight bank of " +
                             std::to_string(bank) + " words");
  }
  for (int32_t row = 0; row < kh; ++row) {
    for (const auto& [col, count] : runs(kw, cols)) windows.push_back({row, 1, col, count});
  }
  return windows;
}

// A weight block of convolution `node` that passes one bank and that the emission does not
// split into windows; `kind` names the kind of convolution.
[[noreturn]] inline void RefuseBlockPastABank(const std::string& node, const std::string& kind,
                                              int64_t words, int64_t bank) {
  throw std::runtime_error("Convolution '" + node + "': the weight block of one " +
                           "output-channel group and input pane of this " + kind + " holds " +
                           std::to_string(words) + " weight words, more than a weight bank of " +
                           std::to_string(bank) + " words, and its kernel is not split over " +
                           "several weight loads");
}

}  // namespace nyra::compile
