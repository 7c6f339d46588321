// Transaction trace files and their line format.
#include "ip_translate/orvik2c/dump_transaction.h"

#include <iomanip>
#include <stdexcept>
#include <utility>

namespace nyra::sim {
// Builds one append-mode text file per memory target and lane, and turns each logged write into a
// fixed-width hexadecimal line. The constructor fills the map of streams once; afterwards a write
// looks up its stream by target and lane, and is dropped if there is none. The target directories
// have to exist before a logger is constructed with tracing on.
inline namespace orvik2c {
namespace {

const char* Word(DumpTransaction::MemTarget target) {
  switch (target) {
    case DumpTransaction::MemTarget::Data:
      return "Data";
    case DumpTransaction::MemTarget::Weight:
      return "Weight";
    case DumpTransaction::MemTarget::Acc:
      return "";
  }
  // Reached when an integer outside the enum was cast to MemTarget; the switch has no default, so
  // the compiler can warn about a new enumerator.
  throw std::runtime_error("MemType value unknown.");
}

// The value arrives as uint32_t so that a byte prints as a number, not as a character. Address
// 0x1A0 with value -2 gives "000001A0 FFFFFFFE"; byte 10 gives "0A" in its column. The width is
// set before both numbers because it lasts for one insertion.
void WriteLine(std::ofstream& out, uint32_t address, uint32_t value, int width) {
  out << std::uppercase << std::hex << std::setfill('0') << std::setw(8) << address << " "
      << std::setw(width) << value << "\n";
  out.flush();
}

}  // namespace

std::filesystem::path DumpTransaction::Directory(const std::filesystem::path& root,
                                                 const std::string& name, int index,
                                                 MemTarget target) {
  // For name "Conv" and index 2 this gives ConvData2, ConvWeight2 or, for the accumulator, Conv2.
  return root / (name + Word(target) + std::to_string(index));
}

DumpTransaction::DumpTransaction(bool enable, std::filesystem::path directory,
                                 const std::string& name, int index, int lanes,
                                 const std::vector<MemTarget>& targets) {
  if (!enable) return;
  enabled_ = true;
  for (const MemTarget target : targets) {
    const std::filesystem::path dir = Directory(directory, name, index, target);
    // Opening a file doesn't create its directory, and a failed ofstream open doesn't throw by
    // default, so a missing directory is reported here.
    if (!std::filesystem::exists(dir)) {
      throw std::runtime_error("Path \"" + dir.native() + "\" doesn't exist.");
    }
    // A target listed twice ends with one set of files.
    std::vector<std::ofstream>& streams = files_[target];
    streams.clear();
    for (int c = 0; c < lanes; ++c) {
      streams.emplace_back(dir / ("ch" + std::to_string(c) + ".hex"), std::ios::app);
    }
  }
}

std::ofstream* DumpTransaction::Stream(int lane, MemTarget target) {
  const auto it = files_.find(target);
  // The sign test comes before the cast, which would turn -1 into a huge index.
  if (it == files_.end() || lane < 0 || static_cast<size_t>(lane) >= it->second.size()) {
    return nullptr;
  }
  return &it->second[static_cast<size_t>(lane)];
}

void DumpTransaction::WriteWord(int lane, uint32_t address, int value, MemTarget target) {
  if (std::ofstream* out = Stream(lane, target)) {
    WriteLine(*out, address, static_cast<uint32_t>(value), 8);
  }
}

void DumpTransaction::WriteByte(int lane, uint32_t address, unsigned char value, MemTarget target) {
  if (std::ofstream* out = Stream(lane, target)) WriteLine(*out, address, value, 2);
}

}  // namespace orvik2c
}  // namespace nyra::sim
