// What every runtime's IpApi::Impl builds on: the I/O block sizing, the phase-time rule and the
// host-pointer lookup. The frame source (ip_api.cc) is compiled into each runtime library
// together with that runtime's own `ip_api_impl.h`, found on the runtime's include path, which
// defines `nyra::axo::IpApi::Impl` with the constructor and the operations of IpApi.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>

#include "artifact/translated_function.h"

namespace nyra::axo {

// Bytes of the function's I/O block before any rounding: the largest end (start + size) of an
// input or output area of any sub-function, plus the largest sub-function working size; 0 for a
// function without sub-functions. Throws std::invalid_argument naming the area or sub-function
// when a start, size or working size is negative or the block exceeds 2^31 - 1 bytes.
std::int64_t IoBlockSize(const Function& function);

// A phase time as the runtimes report it: the nanoseconds between two clock readings divided by
// 1000, truncated toward zero.
std::int64_t MicrosecondsBetween(std::chrono::system_clock::time_point start,
                                 std::chrono::system_clock::time_point end);

// The phase times of the last profiled run, in microseconds.
struct PhaseTimes {
  std::int64_t in = 0;
  std::int64_t ip = 0;
  std::int64_t out = 0;
};

// The host pointer of record `idx`. An index without a record gets a default one, which owns
// nothing and whose `host_ptr` is null, so the answer stays null at every later call.
template <typename Record>
std::uint8_t* HostPtrOf(std::map<int, Record>& records, int idx) {
  return records[idx].host_ptr;
}

}  // namespace nyra::axo
