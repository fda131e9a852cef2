#include "mpris/choice_log.h"

#include <algorithm>
#include <chrono>

namespace {

constexpr std::chrono::seconds kTick{1};

}  // namespace

ChoiceLog::ChoiceLog(platform::TimerScheduler& timers,
                     std::function<void(const std::string&)> log)
    : timers_(timers), log_(std::move(log)) {}

std::string ChoiceLog::choiceLine(const std::string& busName) {
  return "MPRIS player: " + (busName.empty() ? std::string("none") : busName);
}

bool ChoiceLog::affords(const std::string& line) const {
  return budget_ >= double(line.size() + kLogLineAllowance);
}

void ChoiceLog::write(const std::string& line) {
  budget_ -= double(line.size() + kLogLineAllowance);
  log_(line);
}

void ChoiceLog::chose(const std::string& busName) {
  if (!log_ || busName == current_) return;
  current_ = busName;
  if (!timer_) {
    // Idle means the budget is full and no line came within the last tick.
    write(choiceLine(busName));
    logged_ = busName;
    timer_ = timers_.scheduleRepeating(kTick, [this] { tick(); });
    return;
  }
  if (waiting_) ++unlogged_;  // overtaken before its line was due
  waiting_ = busName;
}

void ChoiceLog::tick() {
  budget_ = std::min(double(kBurstBytes), budget_ + double(kBytesPerMinute) / 60);
  if (waiting_ && waiting_ == logged_) {
    // Back to the player the log names already: nothing to correct.
    ++unlogged_;
    waiting_.reset();
  }
  if (waiting_) {
    const std::string line = choiceLine(*waiting_);
    if (!affords(line)) return;
    write(line);
    logged_ = std::move(waiting_);
    waiting_.reset();
    return;
  }
  if (unlogged_ > 0) {
    const std::string line = "MPRIS player changes not logged: " + std::to_string(unlogged_);
    if (!affords(line)) return;
    write(line);
    unlogged_ = 0;
    return;
  }
  if (budget_ >= double(kBurstBytes)) timer_.reset();  // safe inside its own tick
}
