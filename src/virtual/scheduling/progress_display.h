// A small console progress display: bars with a prefix, a fill, a percentage, elapsed and
// remaining time and a postfix, drawn together as a block of lines that is redrawn in place
// whenever one of them changes. Bars and display lock internally, so several threads may
// update them at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <glog/logging.h>

namespace nyra::compile::schedule {

enum class Color { kDefault, kRed };

struct ProgressBarOptions {
  size_t bar_width = 50;
  std::string start = "[";
  std::string fill = "=";
  std::string lead = ">";
  std::string remainder = " ";
  std::string end = "]";
  std::string prefix_text;
  std::string postfix_text;
  size_t min_progress = 0;
  size_t max_progress = 100;
  bool show_elapsed_time = false;
  bool show_remaining_time = false;
  bool show_percentage = false;
  Color foreground_color = Color::kDefault;
};

// One bar counting upwards from its minimum. It does not print itself: the display it belongs to
// redraws after every change.
class ProgressBar {
 public:
  explicit ProgressBar(ProgressBarOptions options);
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void SetProgress(size_t value);
  // Advances the progress by one.
  void Tick();
  void SetPostfixText(std::string text);
  void SetMaxProgress(size_t value);
  void MarkAsCompleted();

  bool IsCompleted() const;
  size_t Current() const;

  // Writes the bar's line without a line end, with the time elapsed since construction.
  void Render(std::ostream& os) const;

  // Called after every change, outside the bar's lock; set by the display the bar joins.
  void SetRedrawHook(std::function<void()> redraw);

 private:
  // Runs `change` under the lock, then the redraw hook.
  template <typename F>
  void Change(F&& change);

  mutable std::mutex mutex_;
  ProgressBarOptions options_;
  size_t progress_;
  bool completed_ = false;
  std::chrono::steady_clock::time_point start_time_;
  std::function<void()> redraw_;
};

// Bars drawn as a block of lines, in the order they were added; a bar is known by its index.
// Bar must offer Render, IsCompleted and SetRedrawHook as ProgressBar does. The bars are owned
// elsewhere and must outlive their use through the display.
template <typename Bar>
class DynamicProgress {
 public:
  explicit DynamicProgress(std::ostream& os = std::cout) : os_(os) {}
  DynamicProgress(const DynamicProgress&) = delete;
  DynamicProgress& operator=(const DynamicProgress&) = delete;

  // Completed bars are left out of the block when set.
  void SetHideBarWhenComplete(bool hide) {
    std::lock_guard<std::mutex> lock(mutex_);
    hide_bar_when_complete_ = hide;
  }

  // Appends the bar, switched to be redrawn by this display, and returns its index.
  size_t Add(Bar& bar) {
    std::lock_guard<std::mutex> lock(mutex_);
    bar.SetRedrawHook([this] { Redraw(); });
    bars_.push_back(&bar);
    return bars_.size() - 1;
  }

  Bar& operator[](size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    CHECK_LT(index, bars_.size()) << "no progress bar with this index";
    return *bars_[index];
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return bars_.size();
  }

  // Moves the cursor back over the block drawn last and draws every shown bar again.
  void Redraw() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::ostringstream block;
    if (drawn_lines_ > 0) block << "\033[" << drawn_lines_ << "A";
    size_t lines = 0;
    for (const Bar* bar : bars_) {
      if (hide_bar_when_complete_ && bar->IsCompleted()) continue;
      block << "\r";
      bar->Render(block);
      block << "\033[K\n";
      ++lines;
    }
    // Lines of bars hidden since the last drawing are cleared.
    if (lines < drawn_lines_) block << "\033[J";
    drawn_lines_ = lines;
    os_ << block.str() << std::flush;
  }

 private:
  std::ostream& os_;
  mutable std::mutex mutex_;
  std::vector<Bar*> bars_;
  bool hide_bar_when_complete_ = false;
  size_t drawn_lines_ = 0;
};

}  // namespace nyra::compile::schedule
