// The hook by which the fake device runtime reports to the test process. Test executables
// that load the fake define it (fake_runtime_events.cc) and export it dynamically.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// `what` is one of "create", "destroy", "unload", "power-mode" (idx = the mode), "run",
// "run-input" and "run-output" (idx = the area index, data and size its host buffer).
extern "C" __attribute__((visibility("default"))) void NyraFakeRuntimeEvent(const char* what,
                                                                            int idx,
                                                                            std::uint8_t* data,
                                                                            int size);

namespace nyra::testing {

struct FakeRuntimeEvent {
  std::string what;
  int idx = 0;
  std::vector<std::uint8_t> bytes;  // the input buffer at "run-input"
};

// Every event since the last ClearFakeRuntimeEvents, in order.
std::vector<FakeRuntimeEvent>& FakeRuntimeEvents();
void ClearFakeRuntimeEvents();
// The names of the events, in order.
std::vector<std::string> FakeRuntimeEventNames();
// Bytes written into output area idx's buffer at every run (cleared with the events).
std::vector<std::uint8_t>& FakeRuntimeOutputBytes(int idx);

}  // namespace nyra::testing
