// Lane files of the transaction trace.
#include "ip_translate/dump_transaction.h"

#include <iomanip>
#include <ios>
#include <utility>

namespace nyra::sim {
inline namespace frames {

DumpTransaction::DumpTransaction(bool enabled, std::filesystem::path dir,
                                 const std::string& unit_name, uint32_t unit_index, int32_t lanes)
    : enabled_(enabled) {
  // A disabled dump leaves `lanes_` empty, so `DoIt` would throw for any lane; callers test
  // `enabled()` first.
  if (!enabled_) return;
  // Opening a stream creates no directories, so this one must already exist for the lines to be
  // kept.
  const std::filesystem::path unit_dir = std::move(dir) / (unit_name + std::to_string(unit_index));
  lanes_.reserve(static_cast<size_t>(lanes));
  for (int32_t lane = 0; lane < lanes; ++lane) {
    std::ofstream& out = lanes_.emplace_back(unit_dir / ("ch" + std::to_string(lane) + ".hex"),
                                             std::ios::out | std::ios::app);
    // These settings persist on the stream, while `setw` lasts for one output only, hence its
    // repetition in `DoIt`.
    out << std::hex << std::uppercase << std::setfill('0');
  }
}

void DumpTransaction::DoIt(int32_t lane, uint32_t address, int32_t value) {
  std::ofstream& out = lanes_.at(static_cast<size_t>(lane));
  out << std::setw(8) << address << ' ' << std::setw(8) << static_cast<uint32_t>(value)
      << std::endl;
}

void DumpTransaction::DoIt(int32_t lane, uint32_t address, uint8_t value) {
  std::ofstream& out = lanes_.at(static_cast<size_t>(lane));
  // Without the cast the stream would write the byte as a character; with it, 10 becomes "0A".
  out << std::setw(8) << address << ' ' << std::setw(2) << static_cast<uint32_t>(value)
      << std::endl;
}

}  // namespace frames
}  // namespace nyra::sim
