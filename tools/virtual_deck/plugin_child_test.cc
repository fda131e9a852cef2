/*
 * Runs real shell children through ChildProcess and checks their output, exit reports and the
 * killing of whole process groups. The fixture's handlers only record what they are given; nothing
 * is delivered unless the test turns the io_context, which it does in 20 ms slices until the
 * awaited event or a deadline. Scripts that leave a background process print its pid as their
 * first line, so the test can follow it after the shell has gone.
 */
#include "plugin_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

namespace deck {
namespace {

using namespace std::chrono_literals;


class ChildProcessTest : public ::testing::Test {
 protected:
  struct Line {
    std::string text;
    bool isError;
    bool operator==(const Line& o) const { return text == o.text && isError == o.isError; }
    // Found by gtest through argument-dependent lookup, so a failed comparison prints "err:text"
    // instead of raw bytes.
    friend void PrintTo(const Line& l, std::ostream* os) {
      *os << (l.isError ? "err:" : "out:") << l.text;
    }
  };

  std::unique_ptr<ChildProcess> spawn(const std::string& script,
                                      std::vector<std::pair<std::string, std::string>> env = {}) {
    std::string error;
    auto child = ChildProcess::spawn(
        io, reaper, {{"/bin/sh", "-c", script}, std::move(env), ""},
        [this](const std::string& line, bool isError) {
          lines.push_back({line, isError});
        },
        [this](int status) {
          // Noted at the moment of the exit report, so a line that came later would make the two
          // counts differ.
          linesAtExit = lines.size();
          exitStatus = status;
        },
        &error);
    EXPECT_TRUE(child) << error;
    return child;
  }
  // Runs the io_context until the child's exit was reported (at most 10 s).
  void runUntilExit() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!exitStatus && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  }

  boost::asio::io_context io;
  ChildReaper reaper{io};
  std::vector<Line> lines;
  size_t linesAtExit = 0;
  std::optional<int> exitStatus;
};

TEST_F(ChildProcessTest, DeliversEveryLineBeforeTheExit) {
  auto child = spawn("echo out; echo err >&2; echo \"$DECK_TEST_VAR\"; printf partial; exit 3",
                     {{"DECK_TEST_VAR", "set by the deck"}});
  runUntilExit();
  ASSERT_TRUE(exitStatus);
  EXPECT_EQ(describeExit(*exitStatus), "exited with status 3");
  EXPECT_FALSE(child->running());
  std::vector<Line> expected = {
      {"out", false}, {"err", true}, {"set by the deck", false}, {"partial", false}};
  EXPECT_EQ(lines.size(), expected.size());
  // Standard output and standard error are separate pipes with no order between them, so each line
  // is searched for instead of comparing the whole sequence.
  for (const Line& l : expected) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), l), lines.end()) << l.text;
  }
  EXPECT_EQ(linesAtExit, expected.size());
}

TEST_F(ChildProcessTest, TheChildInheritsNoDescriptorBeyondTheStandardThree) {
  // Asio's sockets (the deck's page and host ports) are not close-on-exec;
  // a descriptor opened the same way must not reach the child.
  int leaky = open("/dev/null", O_RDONLY);
  // A number from 0 to 2 would be hidden among the descriptors the child is expected to have.
  ASSERT_GT(leaky, 2);
  // The trailing "true" keeps a shell from replacing itself with ls, whose own descriptor for the
  // directory would then show up in the list.
  auto child = spawn("ls /proc/$$/fd; true");  // the shell's own descriptors
  runUntilExit();
  close(leaky);
  ASSERT_TRUE(exitStatus);
  EXPECT_EQ(lines, (std::vector<Line>{{"0", false}, {"1", false}, {"2", false}}));
}

TEST_F(ChildProcessTest, TerminateKillsAChildThatIgnoresSigtermWithItsGroup) {
  // The shell and its background sleep both ignore SIGTERM.
  auto child = spawn("trap '' TERM; sleep 30 & echo $!; wait; wait");
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (lines.empty() && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  ASSERT_FALSE(lines.empty());
  pid_t grandchild = std::stoi(lines[0].text);
  child->terminate(200ms);
  runUntilExit();
  ASSERT_TRUE(exitStatus);
  EXPECT_EQ(describeExit(*exitStatus).rfind("killed by signal 9", 0), 0u)
      << describeExit(*exitStatus);
  // The orphan is reaped by whichever process adopts it, so it may stay a zombie for a while;
  // processGone already counts that as gone.
  deadline = std::chrono::steady_clock::now() + 5s;
  while (!processGone(grandchild) && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  EXPECT_TRUE(processGone(grandchild));
}

TEST_F(ChildProcessTest, ADescendantHoldingThePipesDoesNotDelayTheExit) {
  // The sleep inherits both pipes, so end of file would take 30 s. The exit has to come from the
  // 500 ms drain timer, well inside the 5 s checked below.
  auto child = spawn("sleep 30 & echo $!; exit 0");
  auto start = std::chrono::steady_clock::now();
  runUntilExit();
  ASSERT_TRUE(exitStatus);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_EQ(lines.size(), 1u);
  pid_t leftover = std::stoi(lines[0].text);
  EXPECT_FALSE(processGone(leftover));
  child->terminate(0ms);  // ends what is left of the group
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!processGone(leftover) && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
  EXPECT_TRUE(processGone(leftover));
}

TEST_F(ChildProcessTest, ReportsAProgramThatCannotStart) {
  std::string error;
  auto child =
      ChildProcess::spawn(io, reaper, {{"/nonexistent/program"}, {}, ""}, nullptr, nullptr, &error);
  EXPECT_FALSE(child);
  EXPECT_NE(error.find("/nonexistent/program"), std::string::npos);
}

TEST(DescribeExit, NamesStatusAndSignal) {
  EXPECT_EQ(describeExit(0), "exited with status 0");
  // A wait status keeps the exit code in its second byte: 1 << 8 is 256, which reads as exit
  // status 1. A bare 9 in the low bits means death by signal 9.
  EXPECT_EQ(describeExit(1 << 8), "exited with status 1");
  EXPECT_EQ(describeExit(SIGKILL), "killed by signal 9 (Killed)");
}

}  // namespace
}  // namespace deck
