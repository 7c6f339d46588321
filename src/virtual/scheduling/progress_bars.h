// The compile's console progress bars: one display shared by the schedulers and allocators of
// all subgraphs, and the bars it shows, owned here until the end of the compile.
#pragma once

#include <cstddef>
#include <iostream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "virtual/scheduling/progress_display.h"

namespace nyra::compile::schedule {

class ProgressBars {
 public:
  explicit ProgressBars(std::ostream& os = std::cout) : dynamic_progress(os) {}

  // Adds a bar for one search phase: 50 wide, "[", "=", ">", " ", "]", `text` as prefix, counting
  // from 0 to `max`, with elapsed and remaining time, the percentage when asked, in red.
  // Returns its index in the display. Safe from several threads at once.
  size_t AddProgressBar(std::string text, size_t max, bool show_percentage);

  // The driver sets its hide-when-complete option; bars are reached by index.
  DynamicProgress<ProgressBar> dynamic_progress;

 private:
  std::vector<std::unique_ptr<ProgressBar>> bars_;
  // Guards bars_; taken before the display's own lock.
  std::mutex mutex_;
};

}  // namespace nyra::compile::schedule
