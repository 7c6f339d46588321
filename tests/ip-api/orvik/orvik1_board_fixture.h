// Shared pieces of the first-generation runtime tests: a fixture that puts the fake board and
// the fake FT4222 bridge back to their first state, standard-output capture, views of the
// board's record of driver calls, and a trivial IP model with small functions for it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ip-api/ip_api.h"
#include "platform/ft4222/fake_ft4222.h"
#include "platform/orvik_board/fake_orvik_board.h"

namespace nyra::axo::orvik1_test {

using Board = platform::orvik_board::FakeOrvikBoard;
using Event = Board::Event;

inline Board& TheBoard() { return Board::Instance(); }
inline platform::ft4222::FakeFt4222& TheBridge() {
  return platform::ft4222::FakeFt4222::Instance();
}

class OrvikBoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TheBoard().Reset();
    TheBridge().Reset();
  }
  void TearDown() override {
    TheBoard().Reset();
    TheBridge().Reset();
  }
};

// What `run` printed on standard output.
template <typename F>
std::string CapturedStdout(F&& run) {
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  std::forward<F>(run)();
  std::fflush(stdout);
  return ::testing::internal::GetCapturedStdout();
}

// The register writes recorded so far (address, value), in order; RecordRegisters must be on.
inline std::vector<std::pair<std::uint32_t, std::uint32_t>> RegisterWrites() {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> writes;
  for (const Event& event : TheBoard().Events()) {
    if (event.kind == Event::Kind::kRequest && event.number == 0xF002 && event.result == 0) {
      writes.emplace_back(static_cast<std::uint32_t>(event.address), event.value);
    }
  }
  return writes;
}

// The memory requests recorded so far.
inline std::vector<Event> MemoryRequests() {
  std::vector<Event> requests;
  for (const Event& event : TheBoard().Events()) {
    if (event.kind == Event::Kind::kRequest && (event.number == 0xF003 || event.number == 0xF004)) {
      requests.push_back(event);
    }
  }
  return requests;
}

constexpr std::uint64_t kIpView = 0x2000000000;

inline IoArea Area(int idx, int start, int size, bool internal = false) {
  return IoArea{.is_internal = internal, .idx = idx, .start = start, .size = size};
}

inline void PutWord(std::vector<std::uint8_t>& bytes, std::uint32_t word) {
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
}

// The code of the test IP: input offset, output offset, byte count and parameter count as
// little-endian words. The IP adds parameter i mod count to byte i.
inline std::vector<std::uint8_t> AdderCode(std::uint32_t in, std::uint32_t out, std::uint32_t bytes,
                                           std::uint32_t params) {
  std::vector<std::uint8_t> code;
  for (const std::uint32_t word : {in, out, bytes, params}) PutWord(code, word);
  return code;
}

inline std::uint32_t WordAt(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// The test IP. It checks the IP views the runtime programmed beside the card addresses.
inline void AdderIp(Board& board) {
  const std::uint64_t block = board.Register64(0x19010);
  if (board.Register64(0x19018) != block + kIpView ||
      board.Register64(0x19028) != board.Register64(0x19020) + kIpView ||
      board.Register64(0x19038) != board.Register64(0x19030) + kIpView) {
    throw std::runtime_error("IP views are not the card addresses moved by 0x2000000000");
  }
  const std::vector<std::uint8_t> code = board.ReadCard(board.Register64(0x19040), 16);
  const std::uint32_t count = WordAt(code, 8);
  const std::uint32_t param_count = WordAt(code, 12);
  const std::vector<std::uint8_t> params = board.ReadCard(board.Register64(0x19020), param_count);
  if (board.ReadCard(board.Register64(0x19030), param_count) != params) {
    throw std::runtime_error("the two parameter copies differ");
  }
  std::vector<std::uint8_t> data = board.ReadCard(block + WordAt(code, 0), count);
  for (std::uint32_t i = 0; i < count; ++i) data[i] += params[i % param_count];
  board.WriteCard(block + WordAt(code, 4), data.data(), count);
}

// Input 0 (100 bytes) plus the parameters into output 0.
inline Function OneStep() {
  Function function;
  function.subfunctions.push_back(Function::SubFunction{.code = AdderCode(0, 128, 100, 4),
                                                        .inputs = {Area(0, 0, 100)},
                                                        .outputs = {Area(0, 128, 100)}});
  function.params = {1, 2, 3, 4};
  return function;
}

// The same twice, through an internal area.
inline Function TwoSteps() {
  Function function;
  function.subfunctions.push_back(Function::SubFunction{.code = AdderCode(0, 128, 100, 4),
                                                        .inputs = {Area(0, 0, 100)},
                                                        .outputs = {Area(7, 128, 100, true)}});
  function.subfunctions.push_back(Function::SubFunction{.code = AdderCode(128, 256, 100, 4),
                                                        .inputs = {Area(7, 128, 100, true)},
                                                        .outputs = {Area(0, 256, 100)},
                                                        .spill_size = 64});
  function.params = {1, 2, 3, 4};
  return function;
}

}  // namespace nyra::axo::orvik1_test
