// ChoiceLog: the diagnostic lines that name the chosen MPRIS player, held to
// a rate a log can bear while players come and go by the hundred.
//
// Each change of choice is worth one line, "MPRIS player: NAME" ("none" when
// no player runs): a deck reading the log shows from it which player the
// keys drive. Players that appear and vanish in a storm would write
// thousands of such lines a second, so the lines are capped:
//
// - at most one line a second: a change that comes while the cap holds
//   waits, and only the latest waiting change is written, at the next tick
//   of the one-second timer. Once a burst ends the log therefore names the
//   player then chosen, never one that is gone.
// - a budget in bytes (a line costs its text plus kLogLineAllowance for the
//   log's prefix): kBurstBytes at most, refilled by kBytesPerMinute, so that
//   the lines of any minute add up to less than 10 KB, however long the
//   names (a bus name may hold 255 bytes).
// - the changes that got no line of their own are counted; the count is
//   written on a line of its own once no change waits ("MPRIS player
//   changes not logged: N"), which a reader of the choice lines ignores.
//
// A change met with an idle timer is written at once; the timer then runs
// until the budget is full again and nothing waits, and stops. Main thread
// (the scheduler's) only; nothing throws.
#ifndef APPLEMUSIC_MPRIS_CHOICE_LOG_H_
#define APPLEMUSIC_MPRIS_CHOICE_LOG_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "io/run_loop.h"

class ChoiceLog {
 public:
  static constexpr size_t kLogLineAllowance = 64;
  static constexpr size_t kBurstBytes = 2048;
  static constexpr size_t kBytesPerMinute = 7168;

  // `timers` is not owned and must outlive this; `log` writes one line (an
  // empty function: nothing is written, nothing is timed).
  ChoiceLog(platform::TimerScheduler& timers, std::function<void(const std::string&)> log);

  // The choice is now `busName` ("" for none). A name equal to the current
  // choice changes nothing.
  void chose(const std::string& busName);

 private:
  void write(const std::string& line);
  bool affords(const std::string& line) const;
  void tick();
  static std::string choiceLine(const std::string& busName);

  platform::TimerScheduler& timers_;
  std::function<void(const std::string&)> log_;
  std::unique_ptr<platform::Timer> timer_;  // runs while capped
  double budget_ = kBurstBytes;
  std::string current_;                 // the latest choice, "" for none
  std::optional<std::string> logged_;   // the choice the log names last
  std::optional<std::string> waiting_;  // a later choice not written yet
  size_t unlogged_ = 0;                 // changes that got no line
};

#endif  // APPLEMUSIC_MPRIS_CHOICE_LOG_H_
