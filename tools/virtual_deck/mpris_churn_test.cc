// The real plugin in a folder set to MPRIS players, on a private bus where
// players appear and vanish by the hundred: its log stays small, and the
// deck, reading that log as it does, still shows the player chosen last.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <memory>

#include "image_files.h"
#include "mpris_choice.h"
#include "mpris_test_player.h"
#include "plugin_e2e_harness.h"
#include "private_bus.h"
#include "temp_dir.h"

namespace deck {
namespace {

using namespace std::chrono_literals;

class MprisChurnTest : public EndToEndTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(bus.ready());
    const std::string f = folder.folder();
    testimg::writeFile(f + "/player.json", R"({"mode": "mpris"})");
    std::filesystem::create_directories(f + "/Images");
    testimg::writeFile(f + "/Images/btn_music_volume_up.png", testimg::solidPng(8, 0, 180, 0));
    testimg::writeFile(f + "/Images/btn_music_volume_down.png", testimg::solidPng(8, 180, 0, 0));
  }
  PrivateBus bus;
};

TEST_F(MprisChurnTest, TheLogStaysSmallAndTheDeckFollowsTheLastChoice) {
  start();
  appear("play", "p");
  const auto begin = Clock::now();
  // Six seconds of churn: each new player (the latest to change, so the
  // one chosen) takes the place of the oldest of twenty.
  std::deque<std::unique_ptr<MprisTestPlayer>> alive;
  int made = 0;
  while (Clock::now() - begin < 6s) {
    alive.push_back(
        std::make_unique<MprisTestPlayer>(bus.address(), "churn" + std::to_string(made++ % 200)));
    if (alive.size() > 20) alive.pop_front();
  }
  alive.clear();
  MprisTestPlayer last(bus.address(), "last");
  ASSERT_TRUE(last.ready());
  // The cap writes the waiting choice within a second, then the count.
  ASSERT_TRUE(plugin->waitForStderr("MPRIS player changes not logged: ", 5s))
      << plugin->stderrText();
  std::this_thread::sleep_for(1500ms);
  const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();

  EXPECT_GT(made, 300) << "too little churn to show anything";
  const std::string log = plugin->stderrText();
  EXPECT_LE(log.size(), 10u * 1024) << "in " << seconds << " s, under a minute";
  std::optional<std::string> shown;  // the deck's MPRIS row, line by line
  int choiceLines = 0;
  for (const std::string& line : plugin->stderrLines()) {
    std::optional<std::string> chosen = chosenPlayerInLogLine(line);
    if (line.find("not logged") != std::string::npos) {
      EXPECT_EQ(chosen, std::nullopt) << line;
    }
    if (!chosen) continue;
    ++choiceLines;
    shown = chosen;
  }
  EXPECT_EQ(shown, last.busName());
  EXPECT_LE(choiceLines, int(seconds) + 2) << "at most one a second";
}

}  // namespace
}  // namespace deck
