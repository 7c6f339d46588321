// The Achronix card runtime: placement of a function in the end-point memory and its runs.
#include <ip_api_impl.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "axo/axo_latest/ip-api/src/arch.h"
#include "axo/shared/arch_text.h"
#include "ip-api-achronix/dma_manager.h"

namespace nyra::axo {
namespace achronix {
namespace {

constexpr std::uint64_t kBlockAlign = 4096;

std::uint64_t RoundUp(std::uint64_t value) {
  return (value + kBlockAlign - 1) / kBlockAlign * kBlockAlign;
}

Block Take(std::uint64_t size) {
  DmaManager& dma = DmaManager::Instance();
  const auto [address, taken] = dma.pool().Allocate(dma.end_point(), size);
  return Block{address, taken};
}

void Send(const void* source, std::uint64_t address, std::uint32_t size) {
  if (!DmaManager::Instance().SendDataToDevice(source, address, size)) {
    throw std::runtime_error("Fail to transfer data to device");
  }
}

void WriteAddress(DmaManager& dma, std::uint32_t offset, std::uint64_t address) {
  dma.WriteRegister(offset, static_cast<std::uint32_t>(address));
  dma.WriteRegister(offset + 4, static_cast<std::uint32_t>(address >> 32));
}

}  // namespace

CardBlocks::~CardBlocks() {
  // Nothing was taken when the construction failed before reaching the card.
  if (!has_io && code.empty() && weights.empty()) return;
  DmaManager& dma = DmaManager::Instance();
  auto give_back = [&](const Block& block) {
    dma.pool().Deallocate(dma.end_point(), block.address, static_cast<std::uint32_t>(block.size));
  };
  for (const Block& block : weights) give_back(block);
  for (const Block& block : code) give_back(block);
  if (has_io) give_back(io);
}

}  // namespace achronix

IpApi::Impl::Impl(const std::string& arch, const Function& function, const Profiler& profiler)
    : profiler_(&profiler) {
  weight_load_units_ = ParseArchText<Arch>(arch).weight_load_unit_count;
  if (static_cast<std::uint32_t>(weight_load_units_) > achronix::kMaxWeightUnits) {
    throw std::runtime_error("Current runtime only supports 3 weight module");
  }
  const std::int64_t io_size = IoBlockSize(function);
  blocks_.io = achronix::Take(achronix::RoundUp(io_size));
  blocks_.has_io = true;
  auto area_on_card = [&](const IoArea& area) {
    return achronix::DeviceArea{blocks_.io.address + static_cast<std::int64_t>(area.start),
                                static_cast<std::uint32_t>(area.size)};
  };
  for (const Function::SubFunction& sub : function.subfunctions) {
    const std::uint64_t code_bytes = sub.code.size();
    blocks_.code.push_back(achronix::Take(achronix::RoundUp(code_bytes)));
    achronix::Send(sub.code.data(), blocks_.code.back().address,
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
  const std::uint64_t weight_bytes = function.params.size();
  for (std::int32_t u = 0; u < weight_load_units_; ++u) {
    blocks_.weights.push_back(achronix::Take(achronix::RoundUp(weight_bytes)));
  }
  if (weight_bytes == 0) return;
  for (const achronix::Block& block : blocks_.weights) {
    achronix::Send(function.params.data(), block.address, static_cast<std::uint32_t>(weight_bytes));
  }
}

const std::vector<std::uint8_t*>& IpApi::Impl::Run() {
  using Clock = std::chrono::system_clock;
  auto now_if_profiled = [this] { return profiler_->enabled ? Clock::now() : Clock::time_point{}; };
  DmaManager& dma = DmaManager::Instance();

  const Clock::time_point t0 = now_if_profiled();
  for (const auto& [idx, buffer] : input_buffers_) {
    const auto area = input_areas_.find(idx);
    const achronix::DeviceArea target =
        area == input_areas_.end() ? achronix::DeviceArea{} : area->second;
    achronix::Send(buffer.get(), target.address, target.size);
  }
  const Clock::time_point t1 = now_if_profiled();

  const auto input0 = input_areas_.find(0);
  const std::uint64_t input0_address = input0 == input_areas_.end() ? 0 : input0->second.address;
  for (std::size_t s = 0; s < blocks_.code.size(); ++s) {
    achronix::WriteAddress(dma, achronix::kCodeAddress, blocks_.code[s].address);
    achronix::WriteAddress(dma, achronix::kInputAddress, input0_address);
    for (std::int32_t u = 0; u < weight_load_units_; ++u) {
      achronix::WriteAddress(dma, achronix::kWeightAddress + 8 * u, blocks_.weights[u].address);
    }
    dma.WriteRegister(achronix::kControl, 0);
    dma.WriteRegister(achronix::kControl, 1);
    const auto deadline = std::chrono::steady_clock::now() + dma.deadline();
    while ((dma.ReadRegister(achronix::kStatus) & 1) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        throw std::runtime_error("The IP did not finish sub-function " + std::to_string(s) +
                                 " before the deadline");
      }
    }
  }
  const Clock::time_point t2 = now_if_profiled();

  for (const auto& [idx, buffer] : output_buffers_) {
    const auto area = output_areas_.find(idx);
    const achronix::DeviceArea source =
        area == output_areas_.end() ? achronix::DeviceArea{} : area->second;
    if (!dma.ReceivedDataFromDevice(buffer.get(), source.address, source.size)) {
      throw std::runtime_error("Fail to receive data from device");
    }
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
