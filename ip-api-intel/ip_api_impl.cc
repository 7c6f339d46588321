// The Intel card runtime: placement of a function on the card and its runs.
#include <ip_api_impl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/shared/arch_text.h"
#include "ip-api-intel/dma_manager.h"

namespace nyra::axo {
namespace intel {
namespace {

constexpr std::uint64_t kBlockAlign = 4096;
constexpr std::uint64_t kMovedAlign = 64;
constexpr int kMaxWeightCopies = 2;
constexpr int kWeightRegisters = 4;

std::uint64_t RoundUp(std::uint64_t value, std::uint64_t step) {
  return (value + step - 1) / step * step;
}

Block Take(DdrIndex bank, std::uint64_t size) {
  const auto [address, taken] = DmaManager::Instance().pool().Allocate(bank, size);
  return Block{address, taken};
}

// The areas the runtime moves, keyed by index: a later sub-function's area of an index
// replaces the earlier one.
std::map<int, const IoArea*> MovedAreas(const Function& function, bool inputs) {
  std::map<int, const IoArea*> areas;
  for (const Function::SubFunction& sub : function.subfunctions) {
    for (const IoArea& area : inputs ? sub.inputs : sub.outputs) {
      if (!area.is_internal) areas[area.idx] = &area;
    }
  }
  return areas;
}

// A transfer moves an area's size rounded up to 64 bytes; the bytes past the area must not
// belong to another area of the same kind.
void CheckMovedSpans(const std::map<int, const IoArea*>& areas, const char* kind) {
  for (const auto& [idx, area] : areas) {
    const std::int64_t start = area->start;
    const std::int64_t moved_end =
        start + static_cast<std::int64_t>(RoundUp(area->size, kMovedAlign));
    for (const auto& [other_idx, other] : areas) {
      if (other_idx == idx || other->size == 0 || area->size == 0) continue;
      const std::int64_t other_start = other->start;
      const std::int64_t other_end = other_start + other->size;
      if (start < other_end && other_start < moved_end) {
        throw std::invalid_argument(
            std::string(kind) + " area idx " + std::to_string(idx) + " (offset " +
            std::to_string(start) + ", " + std::to_string(area->size) + " bytes moved as " +
            std::to_string(moved_end - start) + ") overlaps " + kind + " area idx " +
            std::to_string(other_idx) + " (offset " + std::to_string(other_start) + ", " +
            std::to_string(other->size) + " bytes)");
      }
    }
  }
}

}  // namespace

CardBlocks::~CardBlocks() {
  // Nothing was taken when the construction failed before reaching the card.
  if (!has_io && code.empty() && weights.empty()) return;
  MemoryPool& pool = DmaManager::Instance().pool();
  for (std::size_t i = 0; i < weights.size(); ++i) {
    pool.Deallocate(DdrIndex(static_cast<std::int32_t>(i)), weights[i].address,
                    static_cast<std::uint32_t>(weights[i].size));
  }
  for (const Block& block : code) {
    pool.Deallocate(DdrIndex{1}, block.address, static_cast<std::uint32_t>(block.size));
  }
  if (has_io) pool.Deallocate(DdrIndex{0}, io.address, static_cast<std::uint32_t>(io.size));
}

}  // namespace intel

IpApi::Impl::Impl(const std::string& arch, const Function& function, const Profiler& profiler)
    : profiler_(&profiler) {
  weight_load_units_ = ParseArchText<Arch>(arch).weight_load_unit_count;
  const std::int64_t io_size = IoBlockSize(function);
  intel::CheckMovedSpans(intel::MovedAreas(function, true), "input");
  intel::CheckMovedSpans(intel::MovedAreas(function, false), "output");

  DmaManager& dma = DmaManager::Instance();
  blocks_.io = intel::Take(DdrIndex{0}, intel::RoundUp(io_size, intel::kBlockAlign));
  blocks_.has_io = true;
  auto area_on_card = [&](const IoArea& area) {
    return intel::DeviceArea{blocks_.io.address + static_cast<std::int64_t>(area.start),
                             static_cast<std::uint32_t>(area.size)};
  };
  for (const Function::SubFunction& sub : function.subfunctions) {
    const std::uint64_t code_bytes = sub.code.size();
    blocks_.code.push_back(
        intel::Take(DdrIndex{1}, intel::RoundUp(code_bytes, intel::kBlockAlign)));
    dma.CopyToDevice(sub.code.data(), blocks_.code.back().address,
                     static_cast<std::uint32_t>(code_bytes));
    for (const IoArea& area : sub.inputs) {
      if (area.is_internal) continue;
      input_areas_[area.idx] = area_on_card(area);
      input_buffers_[area.idx] = std::make_unique<std::uint8_t[]>(area.size);
    }
    for (const IoArea& area : sub.outputs) {
      if (area.is_internal) continue;
      output_areas_[area.idx] = area_on_card(area);
      std::unique_ptr<std::uint8_t[]>& buffer = output_buffers_[area.idx];
      std::uint8_t* replaced = buffer.get();
      buffer = std::make_unique<std::uint8_t[]>(area.size);
      // The list keeps one entry per index, so it never points at a freed buffer.
      const auto entry = std::find(output_list_.begin(), output_list_.end(), replaced);
      if (replaced != nullptr && entry != output_list_.end()) {
        *entry = buffer.get();
      } else {
        output_list_.push_back(buffer.get());
      }
    }
  }

  const int copies = std::min(weight_load_units_, intel::kMaxWeightCopies);
  const std::uint64_t weight_bytes = function.params.size();
  for (int i = 0; i < copies; ++i) {
    blocks_.weights.push_back(
        intel::Take(DdrIndex{i}, intel::RoundUp(weight_bytes, intel::kBlockAlign)));
  }
  if (weight_bytes == 0) return;
  for (const intel::Block& copy : blocks_.weights) {
    dma.CopyToDevice(function.params.data(), copy.address,
                     static_cast<std::uint32_t>(weight_bytes));
  }
}

const std::vector<std::uint8_t*>& IpApi::Impl::Run() {
  using Clock = std::chrono::system_clock;
  auto now_if_profiled = [this] { return profiler_->enabled ? Clock::now() : Clock::time_point{}; };
  DmaManager& dma = DmaManager::Instance();

  const Clock::time_point t0 = now_if_profiled();
  for (const auto& [idx, buffer] : input_buffers_) {
    const auto area = input_areas_.find(idx);
    const intel::DeviceArea target =
        area == input_areas_.end() ? intel::DeviceArea{} : area->second;
    dma.CopyToDevice(buffer.get(), target.address, target.size);
  }
  const Clock::time_point t1 = now_if_profiled();

  const auto input0 = input_areas_.find(0);
  const std::uint64_t input0_address = input0 == input_areas_.end() ? 0 : input0->second.address;
  const int weight_registers = std::min(intel::kWeightRegisters, weight_load_units_);
  for (std::size_t s = 0; s < blocks_.code.size(); ++s) {
    dma.WriteRegister(intel::kCodeAddress, blocks_.code[s].address);
    dma.WriteRegister(intel::kInputAddress, input0_address);
    for (int u = 0; u < weight_registers; ++u) {
      dma.WriteRegister(intel::kWeightAddress + 8 * u, blocks_.weights[u % 2].address);
    }
    dma.WriteRegister(intel::kControl, 0);
    dma.WriteRegister(intel::kControl, 1);
    const auto deadline = std::chrono::steady_clock::now() + dma.deadline();
    while ((dma.ReadRegister(intel::kStatus) & 1) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("The IP did not finish sub-function " + std::to_string(s) +
                                 " before the deadline");
      }
    }
  }
  const Clock::time_point t2 = now_if_profiled();

  for (const auto& [idx, buffer] : output_buffers_) {
    const auto area = output_areas_.find(idx);
    const intel::DeviceArea source =
        area == output_areas_.end() ? intel::DeviceArea{} : area->second;
    dma.CopyFromDevice(buffer.get(), source.address, source.size);
  }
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
