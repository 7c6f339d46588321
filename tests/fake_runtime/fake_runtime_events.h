// The hook by which the fake device runtime reports to the test process. Test executables
// that load the fake define it (fake_runtime_events.cc) and export it dynamically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The device runtime reports "create" (idx = the parameter byte count, data the parameters
// followed by every sub-function's image), "destroy", "unload", "power-mode" (idx = the mode),
// "run", "run-input" and "run-output" (idx = the area index, data and size its host buffer);
// the hardware model reports "text" (each of CreateInstance's texts), "resize-data",
// "resize-weights", "resize-instructions" (idx = the size), "data", "weights", "instructions",
// "weight-bytes", "code-bytes", "simulate" (idx -1, the data memory) and "cycles". The bytes
// handed over are recorded; at "run-output" and "simulate" the buffer is then overwritten with
// FakeRuntimeOutputBytes(idx).
extern "C" __attribute__((visibility("default"))) void NyraFakeRuntimeEvent(const char* what,
                                                                            int idx,
                                                                            std::uint8_t* data,
                                                                            int size);

namespace nyra::testing {

struct FakeRuntimeEvent {
  std::string what;
  int idx = 0;
  std::vector<std::uint8_t> bytes;  // the bytes handed over, before any overwrite
};

// Every event since the last ClearFakeRuntimeEvents, in order.
std::vector<FakeRuntimeEvent>& FakeRuntimeEvents();
void ClearFakeRuntimeEvents();
// The names of the events, in order.
std::vector<std::string> FakeRuntimeEventNames();
// Bytes written into output area idx's buffer at every run (cleared with the events).
std::vector<std::uint8_t>& FakeRuntimeOutputBytes(int idx);

}  // namespace nyra::testing
