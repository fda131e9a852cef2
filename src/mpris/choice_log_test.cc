/*
 * Runs a ChoiceLog on a fake clock and checks which lines it writes and when. Calls to chose()
 * feed it player names, the sink stores each line with the fake time, and advance() moves that
 * time on, so no test waits in real time. The tests cover a burst that ends on a new name, one
 * that ends on the name already written, and ten minutes of steady churn.
 */
#include "mpris/choice_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <string>
#include <vector>

#include "fake_timer.h"

namespace {

using namespace std::chrono_literals;

class ChoiceLogTest : public ::testing::Test {
 protected:
  struct Line {
    std::chrono::nanoseconds at;
    std::string text;
  };
  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (const Line& l : lines) out.push_back(l.text);
    return out;
  }
  // Declared before log, and so destroyed after it: the sink reaches timers and lines through
  // this, so both must live as long as log does.
  FakeTimerScheduler timers;
  std::vector<Line> lines;
  ChoiceLog log{timers, [this](const std::string& text) { lines.push_back({timers.now(), text}); }};
};

TEST_F(ChoiceLogTest, ABurstWritesItsFirstAndItsLastChoiceThenTheCountThenGoesIdle) {
  log.chose("org.mpris.MediaPlayer2.a");
  for (int i = 0; i < 1000; ++i) {
    timers.advance(500us);
    log.chose("org.mpris.MediaPlayer2.p" + std::to_string(i));
  }
  log.chose("org.mpris.MediaPlayer2.last");
  EXPECT_EQ(texts(), std::vector<std::string>{"MPRIS player: org.mpris.MediaPlayer2.a"});
  // 1001 changes have followed the first line, within 500 ms (1000 times 500 us). After both steps
  // the last of them has its line and the other 1000 are in the count.
  timers.advance(1s);
  timers.advance(1s);
  EXPECT_EQ(texts(), (std::vector<std::string>{"MPRIS player: org.mpris.MediaPlayer2.a",
                                               "MPRIS player: org.mpris.MediaPlayer2.last",
                                               "MPRIS player changes not logged: 1000"}));
  timers.advance(10s);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(timers.liveTimers(), 0) << "an idle log keeps no timer";
  // Quiet again: the next change is written at once.
  log.chose("");
  EXPECT_EQ(lines.back().text, "MPRIS player: none");
  EXPECT_EQ(lines.back().at, timers.now());
}

TEST_F(ChoiceLogTest, ABurstThatEndsOnTheNamedPlayerWritesOnlyTheCount) {
  log.chose("org.mpris.MediaPlayer2.a");
  log.chose("org.mpris.MediaPlayer2.a");  // no change
  log.chose("org.mpris.MediaPlayer2.b");
  // The step to b and the step back are the 2 counted changes. The burst ends on the name last
  // written, so no second choice line follows.
  log.chose("org.mpris.MediaPlayer2.a");
  timers.advance(5s);
  EXPECT_EQ(texts(), (std::vector<std::string>{"MPRIS player: org.mpris.MediaPlayer2.a",
                                               "MPRIS player changes not logged: 2"}));
}

// Endless churn with the longest names a bus allows: every minute stays
// under 10 KB (a line's prefix counted as the allowance), at most one line
// a second, and when it stops the last choice line names the last choice.
TEST_F(ChoiceLogTest, ChurnOfLongNamesStaysUnderTenKilobytesAMinute) {
  const std::string longName = "org.mpris.MediaPlayer2." + std::string(232, 'x');
  ASSERT_EQ(longName.size(), 255u);
  std::string last;
  for (int i = 0; i < 60'000; ++i) {  // 10 minutes, a change every 10 ms
    // 250 bytes of the long name plus five digits, 10000 to 69999, keep each name at 255 bytes and
    // different from the one before.
    last = longName.substr(0, 250) + std::to_string(10000 + i % 90000).substr(0, 5);
    // One round in seven chooses no player. The final round, 59999, leaves remainder 2, so the
    // churn ends on a name.
    log.chose(i % 7 == 3 ? std::string() : last);
    if (i % 7 == 3) last.clear();
    timers.advance(10ms);
  }
  timers.advance(2min);
  std::deque<const Line*> window;
  size_t bytes = 0, most = 0;
  for (const Line& l : lines) {
    window.push_back(&l);
    bytes += l.text.size() + ChoiceLog::kLogLineAllowance;
    // A line exactly 60 s old leaves the window. The window never runs empty here, because its
    // newest entry is l itself.
    while (window.front()->at <= l.at - 60s) {
      bytes -= window.front()->text.size() + ChoiceLog::kLogLineAllowance;
      window.pop_front();
    }
    most = std::max(most, bytes);
  }
  EXPECT_LE(most, 10u * 1024);
  EXPECT_GT(lines.size(), 100u) << "the cap still lets changes through";
  for (size_t i = 1; i < lines.size(); ++i) EXPECT_GE(lines[i].at - lines[i - 1].at, 1s) << i;
  std::string lastChoiceLine;
  // The colon in the prefix keeps the count lines out, since they go on with " changes".
  for (const Line& l : lines)
    if (l.text.rfind("MPRIS player: ", 0) == 0) lastChoiceLine = l.text;
  EXPECT_EQ(lastChoiceLine, "MPRIS player: " + (last.empty() ? std::string("none") : last));
  EXPECT_EQ(lines.back().text.rfind("MPRIS player changes not logged: ", 0), 0u);
  EXPECT_EQ(timers.liveTimers(), 0);
}

}  // namespace
