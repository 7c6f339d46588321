// The memory transaction logger: while transaction tracing is on, every functional model logs
// each word or byte it writes through one logger per executed instruction, one line per write
// appended to the file of the unit, memory and lane (<dir>/<unit
// kind><memory><index>/ch<lane>.hex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace nyra::sim {
inline namespace orvik2c {

class DumpTransaction {
 public:
  enum class MemTarget : int32_t {
    Data = 0,
    Weight = 1,
    Acc = -1,
  };

  // The directory of one unit and target: name + target word ("Data", "Weight", none for the
  // accumulator) + index. Another target value throws std::runtime_error.
  static std::filesystem::path Directory(const std::filesystem::path& root, const std::string& name,
                                         int index, MemTarget target);

  // With `enable` false the logger holds nothing and ignores every DoIt, touching no file.
  // Otherwise it opens, for appending, `lanes` lane files per target; a target directory that
  // does not exist throws std::runtime_error `Path "<dir>" doesn't exist.`.
  DumpTransaction(bool enable, std::filesystem::path directory, const std::string& name, int index,
                  int lanes, const std::vector<MemTarget>& targets);
  DumpTransaction(const DumpTransaction&) = delete;
  DumpTransaction& operator=(const DumpTransaction&) = delete;

  // "AAAAAAAA VVVVVVVV" (the value's 32-bit pattern) or "AAAAAAAA VV" for a byte, flushed.
  // A target or lane the logger opened no file for is ignored. Inline, so that the models'
  // per-element calls cost one test while tracing is off.
  void DoIt(int lane, uint32_t address, int value, MemTarget target) {
    if (enabled_) WriteWord(lane, address, value, target);
  }
  void DoIt(int lane, uint32_t address, unsigned char value, MemTarget target) {
    if (enabled_) WriteByte(lane, address, value, target);
  }

  bool enabled() const { return enabled_; }

 private:
  std::ofstream* Stream(int lane, MemTarget target);
  void WriteWord(int lane, uint32_t address, int value, MemTarget target);
  void WriteByte(int lane, uint32_t address, unsigned char value, MemTarget target);

  std::map<MemTarget, std::vector<std::ofstream>> files_;
  bool enabled_ = false;
};

}  // namespace orvik2c
}  // namespace nyra::sim
