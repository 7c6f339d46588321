// Progress bar state and its one-line rendering.
#include "virtual/scheduling/progress_display.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace nyra::compile::schedule {
namespace {

// "05m:07s", with hours in front ("1h:02m:03s") once there are any.
std::string Clock(std::chrono::steady_clock::duration d) {
  // Fractions of a second are cut off. For 3723 s, hours is 1, minutes is 62 % 60 = 2 and seconds
  // is 3.
  const long long total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long seconds = total % 60;
  char text[32];
  if (hours > 0) {
    std::snprintf(text, sizeof(text), "%lldh:%02lldm:%02llds", hours, minutes, seconds);
  } else {
    std::snprintf(text, sizeof(text), "%02lldm:%02llds", minutes, seconds);
  }
  return text;
}

void Repeat(std::ostream& os, const std::string& text, size_t count) {
  for (size_t i = 0; i < count; ++i) os << text;
}

}  // namespace

ProgressBar::ProgressBar(ProgressBarOptions options)
    : options_(std::move(options)),
      progress_(options_.min_progress),
      start_time_(std::chrono::steady_clock::now()) {}

template <typename F>
void ProgressBar::Change(F&& change) {
  // The hook is copied under the lock and called after its release. The display's Redraw takes its
  // own lock and then calls Render, which locks this mutex again, so calling the hook while still
  // holding it would deadlock.
  std::function<void()> redraw;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    redraw = redraw_;
  }
  if (redraw) redraw();
}

void ProgressBar::SetProgress(size_t value) {
  Change([&] { progress_ = value; });
}

void ProgressBar::Tick() {
  Change([&] { ++progress_; });
}

void ProgressBar::SetPostfixText(std::string text) {
  Change([&] { options_.postfix_text = std::move(text); });
}

void ProgressBar::SetMaxProgress(size_t value) {
  Change([&] { options_.max_progress = value; });
}

// Sets only the flag and leaves the progress as it is; a display set to hide completed bars drops
// this one at the redraw that follows.
void ProgressBar::MarkAsCompleted() {
  Change([&] { completed_ = true; });
}

bool ProgressBar::IsCompleted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return completed_;
}

size_t ProgressBar::Current() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return progress_;
}

// Add calls this with the display's lock held, so it stores the hook without running it.
void ProgressBar::SetRedrawHook(std::function<void()> redraw) {
  std::lock_guard<std::mutex> lock(mutex_);
  redraw_ = std::move(redraw);
}

void ProgressBar::Render(std::ostream& os) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const ProgressBarOptions& o = options_;
  // The share done, in [0, 1]; an empty range counts as done.
  const size_t span = o.max_progress > o.min_progress ? o.max_progress - o.min_progress : 0;
  // Progress outside the range is clamped here and not when it is set; comparing before
  // subtracting keeps the unsigned difference from wrapping.
  const size_t done = std::min(progress_ > o.min_progress ? progress_ - o.min_progress : 0, span);
  const double share = span == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(span);

  if (o.foreground_color == Color::kRed) os << "\033[31m";
  os << o.prefix_text << o.start;
  // At width 50 and share 0.5 this gives 25 fills, the lead and 24 remainders. A full bar has no
  // lead.
  const size_t filled = std::min(o.bar_width, static_cast<size_t>(share * o.bar_width));
  Repeat(os, o.fill, filled);
  if (filled < o.bar_width) {
    os << o.lead;
    Repeat(os, o.remainder, o.bar_width - filled - 1);
  }
  os << o.end;
  if (o.show_percentage) os << " " << static_cast<int>(share * 100) << "%";
  if (o.show_elapsed_time || o.show_remaining_time) {
    const auto elapsed = std::chrono::steady_clock::now() - start_time_;
    os << " [";
    if (o.show_elapsed_time) os << Clock(elapsed);
    if (o.show_elapsed_time && o.show_remaining_time) os << "<";
    if (o.show_remaining_time) {
      // Without progress there is no rate to extrapolate from, and the division below would be by
      // zero.
      if (done == 0) {
        os << "--m:--s";
      } else {
        // Assumes the rest goes at the average pace so far: 25 of 100 done in 10 s leaves 10 * 75
        // / 25 = 30 s.
        os << Clock(elapsed * static_cast<long long>(span - done) / static_cast<long long>(done));
      }
    }
    os << "]";
  }
  if (!o.postfix_text.empty()) os << " " << o.postfix_text;
  if (o.foreground_color != Color::kDefault) os << "\033[0m";
}

}  // namespace nyra::compile::schedule
