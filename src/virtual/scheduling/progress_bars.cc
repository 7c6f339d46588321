// Creating the bars of the compile's progress display.
#include "virtual/scheduling/progress_bars.h"

#include <utility>

namespace nyra::compile::schedule {

size_t ProgressBars::AddProgressBar(std::string text, size_t max, bool show_percentage) {
  ProgressBarOptions options;
  options.bar_width = 50;
  options.start = "[";
  options.fill = "=";
  options.lead = ">";
  options.remainder = " ";
  options.end = "]";
  options.prefix_text = std::move(text);
  options.min_progress = 0;
  options.max_progress = max;
  options.show_elapsed_time = true;
  options.show_remaining_time = true;
  options.show_percentage = show_percentage;
  options.foreground_color = Color::kRed;
  auto bar = std::make_unique<ProgressBar>(std::move(options));

  // The bar is built before the lock is taken, so the lock covers just the append and the
  // registration, which together keep positions in bars_ in step with the returned indices.
  std::lock_guard<std::mutex> lock(mutex_);
  bars_.push_back(std::move(bar));
  // The display stores a plain pointer; the unique_ptr keeps that address stable when bars_ grows.
  return dynamic_progress.Add(*bars_.back());
}

}  // namespace nyra::compile::schedule
