// The test runtime behind the IpApi frame tests.
#include <ip_api_impl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

namespace nyra::axo {
namespace frame_test {

Ledger& TheLedger() {
  static Ledger ledger;
  return ledger;
}

HostBlock::HostBlock(std::size_t size) : host_ptr(new std::uint8_t[size]()), size(size) {
  TheLedger().taken.push_back(host_ptr);
}

HostBlock::~HostBlock() {
  if (host_ptr == nullptr) return;
  TheLedger().returned.push_back(host_ptr);
  delete[] host_ptr;
}

HostBlock::HostBlock(HostBlock&& other) noexcept
    : host_ptr(std::exchange(other.host_ptr, nullptr)), size(std::exchange(other.size, 0)) {}

HostBlock& HostBlock::operator=(HostBlock&& other) noexcept {
  std::swap(host_ptr, other.host_ptr);
  std::swap(size, other.size);
  return *this;
}

}  // namespace frame_test

IpApi::Impl::Impl(const std::string& arch, const Function& function, const Profiler& profiler)
    : profiler_(&profiler) {
  frame_test::TheLedger().block_size = IoBlockSize(function);
  for (const Function::SubFunction& sub : function.subfunctions) {
    for (const IoArea& area : sub.inputs) {
      if (!area.is_internal) inputs_[area.idx] = frame_test::HostBlock(area.size);
    }
    for (const IoArea& area : sub.outputs) {
      if (area.is_internal) continue;
      outputs_[area.idx] = frame_test::HostBlock(area.size);
      output_ptrs_.push_back(outputs_[area.idx].host_ptr);
    }
  }
  if (arch == "refuse") throw std::runtime_error("test runtime refuses the architecture");
}

const std::vector<std::uint8_t*>& IpApi::Impl::Run() {
  const bool profiled = profiler_->enabled;
  const auto start = std::chrono::system_clock::now();
  const auto inputs_done = std::chrono::system_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  if (inputs_.count(0) != 0 && outputs_.count(0) != 0) {
    const frame_test::HostBlock& in = inputs_.at(0);
    frame_test::HostBlock& out = outputs_.at(0);
    std::memcpy(out.host_ptr, in.host_ptr, std::min(in.size, out.size));
  }
  const auto ip_done = std::chrono::system_clock::now();
  const auto end = std::chrono::system_clock::now();
  if (profiled) {
    times_ =
        PhaseTimes{MicrosecondsBetween(start, inputs_done),
                   MicrosecondsBetween(inputs_done, ip_done), MicrosecondsBetween(ip_done, end)};
  }
  return output_ptrs_;
}

}  // namespace nyra::axo
