// The Xilinx card runtime: the buffer objects of a function and its runs.
#include <ip_api_impl.h>

#include <algorithm>
#include <chrono>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/shared/arch_text.h"

namespace nyra::axo {
namespace {

// Weight buffers of a function without parameter bytes still get this many bytes.
constexpr std::size_t kEmptyWeightBytes = 32;

}  // namespace

// Lays out all memory of the function once, so that Run only has to sync, set arguments and start.
// Inputs and outputs are views into the single I/O block, and the host pointers given out are
// mappings of those views.
IpApi::Impl::Impl(const std::string& arch, const Function& function, const Profiler& profiler)
    : profiler_(&profiler) {
  // Parsed before the XRT manager is touched, so a bad text fails before any buffer is made.
  const std::int32_t weight_load_units = ParseArchText<Arch>(arch).weight_load_unit_count;
  XrtManager& xrt = XrtManager::Instance();
  io_block_ = xrt.MakeBuffer(static_cast<std::size_t>(IoBlockSize(function)), xilinx::kIoArgument);
  for (const Function::SubFunction& sub : function.subfunctions) {
    code_.push_back(xrt.MakeBuffer(sub.code.size(), xilinx::kCodeArgument));
    code_.back().Write(sub.code.data(), sub.code.size());
    // Write fills only the host side. This sync is the only one for the code, as Run does not
    // repeat it.
    code_.back().SyncToDevice();
    for (const IoArea& area : sub.inputs) {
      // Internal areas stay inside the I/O block with no view or host pointer, so Run never copies
      // them between host and card.
      if (area.is_internal) continue;
      XrtBuffer& sub_buffer = input_subs_[area.idx];
      // An index that returns in a later sub-function replaces the earlier view. Size comes before
      // offset: size 256 at start 4096 covers bytes 4096 to 4351.
      sub_buffer =
          io_block_.Sub(static_cast<std::size_t>(area.size), static_cast<std::size_t>(area.start));
      input_ptrs_[area.idx] = sub_buffer.Map();
    }
    for (const IoArea& area : sub.outputs) {
      if (area.is_internal) continue;
      XrtBuffer& sub_buffer = output_subs_[area.idx];
      sub_buffer =
          io_block_.Sub(static_cast<std::size_t>(area.size), static_cast<std::size_t>(area.start));
      // A reference into the map, null when the index is new. It still holds the earlier mapping
      // while the list is searched, which is why it is updated only at the end of the loop body.
      std::uint8_t*& host = output_ptrs_[area.idx];
      // The list keeps one entry per index: the later area's mapping replaces the earlier one.
      const auto entry = std::find(output_list_.begin(), output_list_.end(), host);
      if (host != nullptr && entry != output_list_.end()) {
        *entry = sub_buffer.Map();
      } else {
        output_list_.push_back(sub_buffer.Map());
      }
      host = sub_buffer.Map();
    }
  }
  const std::size_t weight_bytes =
      function.params.empty() ? kEmptyWeightBytes : function.params.size();
  for (std::int32_t i = 0; i < weight_load_units; ++i) {
    // Each unit reads through its own kernel argument, so each gets a complete copy placed for
    // that argument.
    weights_.push_back(xrt.MakeBuffer(weight_bytes, xilinx::kWeightArgument + i));
    weights_.back().Write(function.params.data(), function.params.size());
    weights_.back().SyncToDevice();
  }
  // Set once on the shared run; Run does not set it again.
  xrt.SetArgument(xilinx::kZeroArgument, std::int32_t{0});
}

// Copies inputs to the card, runs the sub-functions in order, then copies outputs back. If a start
// throws, outputs are not synced and the phase times keep their earlier values. The returned list
// is a member, and its pointers see new contents after the next call.
const std::vector<std::uint8_t*>& IpApi::Impl::Run() {
  using Clock = std::chrono::system_clock;
  auto now_if_profiled = [this] { return profiler_->enabled ? Clock::now() : Clock::time_point{}; };
  XrtManager& xrt = XrtManager::Instance();

  const Clock::time_point t0 = now_if_profiled();
  for (auto& entry : input_subs_) entry.second.SyncToDevice();
  const Clock::time_point t1 = now_if_profiled();
  // All buffer arguments are set again for each start, because the run is shared and another
  // runtime object may have left its own buffers there.
  for (const XrtBuffer& code : code_) {
    xrt.SetArgument(xilinx::kCodeArgument, code);
    xrt.SetArgument(xilinx::kIoArgument, io_block_);
    for (std::size_t i = 0; i < weights_.size(); ++i) {
      xrt.SetArgument(xilinx::kWeightArgument + static_cast<int>(i), weights_[i]);
    }
    // Blocks until the kernel is done, so a later sub-function finds the earlier one's results in
    // the I/O block.
    xrt.StartAndWait();
  }
  const Clock::time_point t2 = now_if_profiled();
  for (auto& entry : output_subs_) entry.second.SyncFromDevice();
  if (profiler_->enabled) {
    const Clock::time_point t3 = Clock::now();
    if (profiler_->enabled) {
      times_ = PhaseTimes{MicrosecondsBetween(t0, t1), MicrosecondsBetween(t1, t2),
                          MicrosecondsBetween(t2, t3)};
    }
  }
  return output_list_;
}

}  // namespace nyra::axo
