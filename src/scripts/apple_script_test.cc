#include "scripts/apple_script.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

#include "descriptor_text.h"
#include "system/process.h"
#include "scripts/script_run_settings.h"
#include "process_group.h"
#include "process_memory.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A fresh directory for one test's scripts, removed afterwards.
class TempDir : public testimg::TempDir {
 public:
  std::string write(const std::string& name, const std::string& content, mode_t mode = 0755) const {
    std::string p = file(name);
    testimg::writeFile(p, content);
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string read(const std::string& name) const { return testimg::readFile(file(name)); }
};

struct TimedRun {
  std::optional<AppleScript> script;
  ScriptRunResult run;
  double ms = 0;
};

// Settings of a run with the given time limit (the real one by default).
ScriptRunSettings withTimeLimit(milliseconds limit) {
  ScriptRunSettings settings;
  settings.limits.timeLimit = limit;
  return settings;
}

TimedRun loadAndRun(const std::optional<std::string>& path,
                    const ScriptRunSettings& settings = withTimeLimit(milliseconds(10000))) {
  TimedRun t;
  Clock::time_point start = Clock::now();
  t.script = AppleScript::initWithContentsOfURL(path);
  if (t.script) t.run = t.script->executeAndReturnError(settings);
  t.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return t;
}

// "not loaded", "nothing", "result <descriptor text>", "error <number>", or
// both of the last two.
std::string outcomeText(const TimedRun& t) {
  if (!t.script) return "not loaded";
  std::string s;
  if (t.run.result) s = "result " + descriptorText(*t.run.result);
  if (t.run.error) {
    std::optional<int64_t> number = t.run.error->errorNumber();
    s += (s.empty() ? "" : "; ") + std::string("error ") +
         (number ? std::to_string(*number) : std::string("without number"));
  }
  return s.empty() ? "nothing" : s;
}

std::string errorMessage(const TimedRun& t) {
  if (!t.run.error) return "";
  const platform::Json& m = platform::member(t.run.error->info, ScriptErrorInfo::kErrorMessageKey);
  return m.is_string() ? m.get<std::string>() : "";
}

// ---- processes, from /proc

// Waits (up to 3 s) until no process of `group` is left and returns what
// is left then. The fixture makes the test process the reaper of orphans in
// place of the system's init, so that the group's killed leftovers come
// here and are reaped at once: a zombie left to an init that reaps late
// would still be listed in the group.
std::vector<ProcessEntry> settleGroup(pid_t group) {
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(3);
  for (;;) {
    siginfo_t info{};
    while (::waitid(P_PGID, static_cast<id_t>(group), &info, WEXITED | WNOHANG) == 0 &&
           info.si_pid != 0) {
      info = siginfo_t{};
    }
    std::vector<ProcessEntry> left = processesInGroup(group);
    if (left.empty() || Clock::now() > deadline) return left;
    std::this_thread::sleep_for(milliseconds(2));
  }
}

// Whether `pid` is no child of this process any more: the runner reaped it.
bool reapedByTheRunner(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == -1 &&
         errno == ECHILD;
}

std::string describe(const std::vector<ProcessEntry>& processes) {
  std::string s;
  for (const ProcessEntry& p : processes) {
    s += std::to_string(p.pid) + "(" + p.state + ", parent " + std::to_string(p.parent) + ") ";
  }
  return s;
}

// ---- descriptors

// Descriptors that the plugin holds without close-on-exec, as Asio 1.74
// opens its sockets: a listening loopback socket and a file. With them,
// every descriptor the test process has open above standard error.
class PluginDescriptors {
 public:
  PluginDescriptors() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(socket_, 1);
    file_ = ::open("/proc/self/exe", O_RDONLY);
    for (const fs::directory_entry& e : fs::directory_iterator("/proc/self/fd")) {
      int fd = std::atoi(e.path().filename().c_str());
      std::error_code ec;
      std::string target = fs::read_symlink(e.path(), ec).string();
      if (fd > 2 && !ec && target != "/dev/null" && target.rfind("/proc/", 0) != 0) {
        targets_.push_back(target);
      }
    }
  }
  ~PluginDescriptors() {
    ::close(socket_);
    ::close(file_);
  }
  int socket() const { return socket_; }
  const std::vector<std::string>& targets() const { return targets_; }

  // Failures for every line of an `ls -l /proc/PID/fd/` listing that shows
  // one of the plugin's descriptors.
  void expectNoneIn(const std::string& listing, const std::string& what) const {
    EXPECT_FALSE(listing.empty()) << what;
    for (const std::string& target : targets_) {
      EXPECT_EQ(listing.find("-> " + target + "\n"), std::string::npos)
          << what << " holds " << target << ":\n"
          << listing;
    }
  }

 private:
  int socket_ = -1;
  int file_ = -1;
  std::vector<std::string> targets_;
};

// The descriptor number and target of each line of `ls -l` on a /proc fd
// directory.
std::vector<std::pair<int, std::string>> listedDescriptors(const std::string& listing) {
  std::vector<std::pair<int, std::string>> fds;
  std::istringstream lines(listing);
  std::string line;
  while (std::getline(lines, line)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t numberStart = line.rfind(' ', arrow - 1) + 1;
    fds.emplace_back(std::atoi(line.c_str() + numberStart), line.substr(arrow + 4));
  }
  return fds;
}

// ---- the fixture

class AppleScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    ASSERT_FALSE(dir_.path().empty());
  }
  void TearDown() override {
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    // A script's own children killed with its group were handed to this
    // process as their reaper: reap them, so no later test finds them.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(1));
    }
  }

  // The first lines of a shell script that records its pid and its open
  // descriptors in the test directory.
  std::string preamble() const {
    return "#!/bin/sh\necho $$ > '" + dir_.file("pid") + "'\nls -l /proc/$$/fd/ > '" +
           dir_.file("fds") + "' 2>&1\n";
  }
  pid_t recordedPid(const std::string& name = "pid") const {
    return static_cast<pid_t>(std::atoi(dir_.read(name).c_str()));
  }

  // After a run of a script that began with the preamble: the runner reaped
  // its child, nothing of the child's group is left, and the child held no
  // descriptor of the plugin.
  void expectCleanEnd(const PluginDescriptors& plugin, const std::string& what) {
    pid_t pid = recordedPid();
    ASSERT_GT(pid, 0) << what;
    EXPECT_TRUE(reapedByTheRunner(pid)) << what;
    std::vector<ProcessEntry> left = settleGroup(pid);
    EXPECT_TRUE(left.empty()) << what << " left " << describe(left);
    plugin.expectNoneIn(dir_.read("fds"), what);
  }

  TempDir dir_;
};

TEST_F(AppleScriptTest, LoadsOnlyRegularFilesThisProcessMayExecute) {
  std::string runnable = dir_.write("Runnable.scpt", "#!/bin/sh\necho '\"ran\"'\n");
  std::string readOnly = dir_.write("ReadOnly.scpt", "#!/bin/sh\necho '\"ran\"'\n", 0644);
  fs::create_directory(dir_.file("Folder.scpt"));
  ::chmod(dir_.file("Folder.scpt").c_str(), 0755);
  fs::create_symlink(runnable, dir_.file("Link.scpt"));
  fs::create_symlink(dir_.file("Missing.scpt"), dir_.file("Dangling.scpt"));
  ::mkfifo(dir_.file("Fifo.scpt").c_str(), 0755);
  std::string relative = fs::relative(runnable, fs::current_path()).string();

  struct Case {
    std::optional<std::string> path;
    bool loads;
  } cases[] = {
      {runnable, true},
      {dir_.file("Link.scpt"), true},
      {relative, true},
      {readOnly, false},
      {dir_.file("Missing.scpt"), false},
      {dir_.file("Dangling.scpt"), false},
      {dir_.file("Folder.scpt"), false},
      {dir_.file("Fifo.scpt"), false},
      {"/dev/null", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<AppleScript> script = AppleScript::initWithContentsOfURL(c.path);
    EXPECT_EQ(script.has_value(), c.loads) << c.path.value_or("(absent)");
  }
  // A relative path is resolved when loaded, not later in the script's
  // working directory.
  std::optional<AppleScript> script = AppleScript::initWithContentsOfURL(relative);
  ASSERT_TRUE(script);
  EXPECT_EQ(script->path().front(), '/');
  EXPECT_EQ(outcomeText(loadAndRun(relative)), "result \"ran\"");
}

TEST_F(AppleScriptTest, ResultNotationTable) {
  struct Case {
    std::string output;
    std::string outcome;
  } cases[] = {
      {"{isShuffling:\"true\", state:\"kPSP\", trackID:\"42\"}\n",
       R"(result reco["isShuffling", "true", "state", "kPSP", "trackID", "42"])"},
      {R"({|track name|:"A \"B\" \\ C", ||:"", |a\|b|:"x"})",
       R"(result reco["track name", "A \"B\" \\ C", "", "", "a|b", "x"])"},
      {"  {a : 1 ,b:2}  \n", R"(result reco["a", long 1, "b", long 2])"},
      {R"({"a", "b", "c"})", R"(result ["a", "b", "c"])"},
      {"{1, -2, 007, 1.5, -0.25, 1.0E+20, 99999999999999999999, true, false, missing value}",
       "result [long 1, long -2, long 7, doub 1.5, doub -0.25, doub 1.0E+20, "
       "doub 99999999999999999999, true, false, missing value]"},
      {R"({{1, {2, {}}}, {a:{b:"c"}}})",
       R"(result [[long 1, [long 2, []]], reco["a", reco["b", "c"]]])"},
      {"\xC2\xAB"
       "data JPEGFFD8FFE0\xC2\xBB\n",
       "result \xC2\xAB"
       "JPEG FFD8FFE0\xC2\xBB"},
      {"\xC2\xAB"
       "data JPEGFFD\xC2\xBB",
       "result \"\xC2\xAB"
       "data JPEGFFD\xC2\xBB\""},
      {R"("line\nbreak\ttab")", "result \"line\nbreak\ttab\""},
      {"42", "result long 42"},
      {"42\n\n", "result long 42"},
      {"true", "result true"},
      {"missing value", "result missing value"},
      {"{}", "result []"},
      // Not the notation: text as printed, less one trailing newline.
      {"hello world\n", "result \"hello world\""},
      {"text\n\n", "result \"text\n\""},
      {"trueish", "result \"trueish\""},
      {"{a:1, \"b\"}", "result \"{a:1, \\\"b\\\"}\""},
      {"{a:1,}", "result \"{a:1,}\""},
      {"{name:\"x\", class:track}", "result \"{name:\\\"x\\\", class:track}\""},
      {"\"unterminated", "result \"\\\"unterminated\""},
      {"1e999", "result \"1e999\""},
      // No output at all is no result.
      {"", "nothing"},
      {"\n", "nothing"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string output = dir_.write("output" + std::to_string(i), c.output, 0644);
    std::string script = dir_.write("Case" + std::to_string(i++) + ".scpt",
                                    "#!/bin/sh\nexec cat '" + output + "'\n");
    TimedRun t = loadAndRun(script);
    EXPECT_EQ(outcomeText(t), c.outcome) << c.output;
  }
}

TEST_F(AppleScriptTest, FailedRunsTakeTheirNumberFromTheLastErrorLine) {
  struct Case {
    const char* name;
    std::string standardOutput;
    std::string standardError;
    std::string ending;  // "exit N" or "kill SIGNAL"
    std::string outcome;
    std::string message;  // "" for none
  } cases[] = {
      {"Platform.scpt", "",
       "warning: slow\nGetState.scpt: execution error: Music got an error: Can't get current "
       "track. (-1728)\n",
       "exit 1", "error -1728",
       "GetState.scpt: execution error: Music got an error: Can't get current track. (-1728)"},
      {"LastLine.scpt", "", "first (5)\nsecond line without number\n\n  \n", "exit 3", "error 3",
       "second line without number"},
      {"Silent.scpt", "", "", "exit 2", "error 2", "Silent.scpt: exited with status 2"},
      {"Inside.scpt", "", "bad (12) trailing\n", "exit 4", "error 4", "bad (12) trailing"},
      {"NotDigits.scpt", "", "not a number (12a)\n", "exit 4", "error 4", "not a number (12a)"},
      {"Huge.scpt", "", "huge (123456789012345678901234)\n", "exit 5", "error 5",
       "huge (123456789012345678901234)"},
      {"Spaces.scpt", "", "positive (42)   \r\n", "exit 1", "error 42", "positive (42)"},
      {"BadBytes.scpt", "", "\xFF bad (9)\n", "exit 1", "error 9", "\xEF\xBF\xBD bad (9)"},
      {"Killed.scpt", "", "", "kill TERM", "error -1",
       "Killed.scpt: killed by signal 15 (Terminated)"},
      {"KilledSaying.scpt", "", "dying (-128)\n", "kill TERM", "error -128", "dying (-128)"},
      // Output of a failed run is no result; error output of a successful
      // one is no error.
      {"Failed.scpt", "\"ignored\"", "", "exit 7", "error 7", "Failed.scpt: exited with status 7"},
      {"Warns.scpt", "\"ok\"", "noise (7)\n", "exit 0", "result \"ok\"", ""},
      {"Quiet.scpt", "", "noise (7)\n", "exit 0", "nothing", ""},
  };
  for (const Case& c : cases) {
    std::string out = dir_.write(std::string(c.name) + ".out", c.standardOutput, 0644);
    std::string err = dir_.write(std::string(c.name) + ".err", c.standardError, 0644);
    std::string end =
        c.ending.rfind("kill ", 0) == 0 ? "kill -" + c.ending.substr(5) + " $$" : c.ending;
    std::string script =
        dir_.write(c.name, "#!/bin/sh\ncat '" + out + "'\ncat '" + err + "' >&2\n" + end + "\n");
    TimedRun t = loadAndRun(script);
    EXPECT_EQ(outcomeText(t), c.outcome) << c.name;
    EXPECT_EQ(errorMessage(t), c.message) << c.name;
  }

  // The description for log lines: one line with the number and the message.
  TimedRun t = loadAndRun(dir_.file("Platform.scpt"));
  ASSERT_TRUE(t.run.error);
  EXPECT_EQ(t.run.error->description(),
            "{NSAppleScriptErrorMessage = \"GetState.scpt: execution error: Music got an error: "
            "Can't get current track. (-1728)\"; NSAppleScriptErrorNumber = -1728;}");
  ScriptErrorInfo multiLine;
  multiLine.info[ScriptErrorInfo::kErrorMessageKey] = "two\nlines \"quoted\"";
  EXPECT_EQ(multiLine.description(), R"({NSAppleScriptErrorMessage = "two\nlines \"quoted\"";})");
  EXPECT_EQ(multiLine.errorNumber(), std::nullopt);
}

// How /usr/bin/osascript reports a failed script on a Mac: status 1 and a
// last line "PATH: execution error: MESSAGE (NUMBER)" on standard error
// (with the offsets of the failing text, "PATH:12:40:", for source files).
// The message is in the user's language; only the number counts.
TEST_F(AppleScriptTest, OsascriptErrorLinesInAnyLanguageGiveTheirNumber) {
  struct Case {
    std::string line;
    int64_t number;
  } cases[] = {
      {"/Lib/k.klPlugin/Scripts/GetArtwork.scpt: execution error: Music got an error: "
       "Can\xE2\x80\x99t get artwork 1 of current track. (-1728)",
       -1728},
      {"/Lib/k.klPlugin/Scripts/GetState.scpt: execution error: \xE2\x80\x9EMusic\xE2\x80\x9C "
       "hat einen Fehler erhalten: \xE2\x80\x9E" "current track\xE2\x80\x9C kann nicht gelesen "
       "werden. (-1728)",
       -1728},
      {"/Lib/k.klPlugin/Scripts/GetState.scpt: execution error: Erreur dans Music\xC2\xA0: "
       "Impossible d\xE2\x80\x99obtenir current track. (-1728)",
       -1728},
      {"/Lib/k.klPlugin/Scripts/GetState.scpt: execution error: "
       "Music\xE3\x81\xA7\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC\xE3\x81\x8C\xE8\xB5\xB7\xE3\x81\x8D"
       "\xE3\x81\xBE\xE3\x81\x97\xE3\x81\x9F\xEF\xBC\x9A\xEF\xBC\x88\xE7\xA2\xBA\xE8\xAA\x8D"
       "\xEF\xBC\x89\xE3\x80\x82 (-600)",
       -600},
      {"/Lib/k.klPlugin/Scripts/Play.scpt: execution error: Not authorized to send Apple "
       "events to Music. (-1743)",
       -1743},
      {"/Lib/k.klPlugin/Scripts/Play.scpt: execution error: Keine Berechtigung zum Senden von "
       "Apple Events an \xE2\x80\x9EMusic\xE2\x80\x9C. (-1743)",
       -1743},
      {"/Lib/k.klPlugin/Scripts/NextTrack.scpt: execution error: Music got an error: "
       "AppleEvent timed out. (-1712)",
       -1712},
      {"GetState.applescript:412:423: execution error: Music got an error: (2) the message "
       "holds (numbers) of its own (-10004)",
       -10004},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string err = dir_.write("line" + std::to_string(i) + ".err", c.line + "\n", 0644);
    std::string script = dir_.write("Localised" + std::to_string(i++) + ".scpt",
                                    "#!/bin/sh\ncat '" + err + "' >&2\nexit 1\n");
    TimedRun t = loadAndRun(script);
    EXPECT_EQ(outcomeText(t), "error " + std::to_string(c.number)) << c.line;
    EXPECT_EQ(errorMessage(t), c.line);
  }
}

TEST_F(AppleScriptTest, ScriptsStartCleanInTheirOwnGroupInThePluginFolder) {
  // The plugin ignores SIGPIPE (its entry point does); block and ignore a
  // few more so that inheriting them would show.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction oldPipe {
  }, oldTerm{};
  ::sigaction(SIGPIPE, &ignore, &oldPipe);
  ::sigaction(SIGTERM, &ignore, &oldTerm);
  sigset_t blocked, oldMask;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigaddset(&blocked, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &oldMask);
  ::setenv("APPLEMUSIC_SCRIPT_TEST_MARK", "marked", 1);

  std::string probe = dir_.write("Probe.scpt",
                                 "#!/bin/sh\n"
                                 "echo \"args $#\"\n"
                                 "echo \"cwd $(pwd)\"\n"
                                 "echo \"stdin $(readlink /proc/$$/fd/0)\"\n"
                                 "echo \"mark $APPLEMUSIC_SCRIPT_TEST_MARK\"\n");
  // The signal state and group as the script's process starts, before any
  // interpreter can change them (shells block signals now and then, perl
  // ignores SIGFPE): cat is the interpreter, and prints its own status.
  std::string status = dir_.write("Status.scpt", "#!/bin/cat /proc/self/status\n");
  TimedRun probeInScriptFolder = loadAndRun(probe);
  TimedRun statusRun = loadAndRun(status);
  TempDir pluginFolder;
  ScriptRunSettings inPluginFolder = withTimeLimit(milliseconds(10000));
  inPluginFolder.workingDirectory = pluginFolder.path();
  TimedRun probeInPluginFolder = loadAndRun(probe, inPluginFolder);

  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGTERM, &oldTerm, nullptr);
  ::unsetenv("APPLEMUSIC_SCRIPT_TEST_MARK");

  for (const TimedRun* t : {&probeInScriptFolder, &probeInPluginFolder}) {
    ASSERT_TRUE(t->run.result);
    EXPECT_EQ(t->run.result->stringValue(),
              "args 0\ncwd " + (t == &probeInScriptFolder ? dir_.path() : pluginFolder.path()) +
                  "\nstdin /dev/null\nmark marked");
  }

  ASSERT_TRUE(statusRun.run.result);
  std::map<std::string, std::string> fields;
  std::istringstream lines(statusRun.run.result->stringValue().value_or(""));
  for (std::string line; std::getline(lines, line);) {
    size_t colon = line.find(":\t");
    if (colon != std::string::npos) fields.emplace(line.substr(0, colon), line.substr(colon + 2));
  }
  EXPECT_EQ(fields["SigBlk"], "0000000000000000");
  EXPECT_EQ(fields["SigIgn"], "0000000000000000");
  // Its own process group, led by itself.
  ASSERT_FALSE(fields["Pid"].empty());
  EXPECT_EQ(fields["NSpgid"], fields["Pid"]);
  EXPECT_NE(fields["NSpgid"], std::to_string(::getpgrp()));
}

TEST_F(AppleScriptTest, ChildrenHoldNoDescriptorOfThePlugin) {
  PluginDescriptors plugin;
  // The listings go to standard output: a redirection would make the shell
  // move its own descriptors about.
  std::string script = dir_.write(
      "Descriptors.scpt", "#!/bin/sh\nls -l /proc/$$/fd/\necho ---\nls -l /proc/self/fd/\n");
  TimedRun t = loadAndRun(script);
  ASSERT_TRUE(t.run.result);
  std::string listings = t.run.result->stringValue().value_or("");
  size_t separator = listings.find("---\n");
  ASSERT_NE(separator, std::string::npos) << listings;
  std::string shell = listings.substr(0, separator);
  std::string child = listings.substr(separator + 4);

  plugin.expectNoneIn(shell, "the script");
  plugin.expectNoneIn(child, "the script's child");
  // The script has standard input, output and error, and whatever its
  // interpreter opened itself: its own file.
  for (const auto& [fd, target] : listedDescriptors(shell)) {
    if (fd == 0) {
      EXPECT_EQ(target, "/dev/null");
    } else if (fd <= 2) {
      EXPECT_EQ(target.rfind("pipe:[", 0), 0u) << fd << " -> " << target;
    } else {
      EXPECT_EQ(target, script) << fd << " -> " << target;
    }
  }
  EXPECT_GE(listedDescriptors(shell).size(), 3u) << shell;
}

void onAlarm(int) {}

TEST_F(AppleScriptTest, SignalsArrivingDuringARunInterruptNothing) {
  // A handler without SA_RESTART, every half millisecond: every blocking
  // call of the runner is interrupted again and again.
  struct sigaction alarm {};
  alarm.sa_handler = onAlarm;
  sigemptyset(&alarm.sa_mask);
  struct sigaction oldAlarm {};
  ::sigaction(SIGALRM, &alarm, &oldAlarm);
  itimerval often{{0, 500}, {0, 500}};
  ::setitimer(ITIMER_REAL, &often, nullptr);
  const ScriptRunSettings shortLimit = withTimeLimit(milliseconds(300));
  PluginDescriptors plugin;

  TimedRun large = loadAndRun(
      dir_.write("Large.scpt", "#!/bin/sh\nhead -c 8388608 /dev/zero | tr '\\0' a\necho\n"),
      shortLimit);
  TimedRun slow =
      loadAndRun(dir_.write("Slow.scpt", "#!/bin/sh\nsleep 0.1\necho '{a:\"b\"}'\n"), shortLimit);
  TimedRun failing = loadAndRun(
      dir_.write("Failing.scpt", "#!/bin/sh\nsleep 0.05\necho 'no (-5)' >&2\nexit 3\n"), shortLimit);
  TimedRun forever =
      loadAndRun(dir_.write("Forever.scpt", preamble() + "sleep 1000\n"), shortLimit);

  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &oldAlarm, nullptr);

  ASSERT_TRUE(large.run.result) << outcomeText(large) << " after " << large.ms << " ms";
  EXPECT_EQ(large.run.result->stringValue(), std::string(8388608, 'a'));
  EXPECT_EQ(outcomeText(slow), R"(result reco["a", "b"])");
  EXPECT_EQ(outcomeText(failing), "error -5");
  EXPECT_EQ(outcomeText(forever), "error -1712");
  EXPECT_LT(forever.ms, 1300);
  expectCleanEnd(plugin, "Forever.scpt");
}

// Outputs at the caps are whole; one byte more fails the run, and a script
// printing far more does not make the plugin hold it.
TEST_F(AppleScriptTest, OutputBeyondItsCapFailsTheRunWithoutBeingHeld) {
  const int64_t cap = int64_t{64} << 20;
  std::string flood = dir_.write("Flood.scpt", "#!/bin/sh\nhead -c 104857600 /dev/zero\n");
  resetPeakResidentBytes();
  int64_t before = residentBytes();
  TimedRun t = loadAndRun(flood);
  int64_t growth = peakResidentBytes() - before;
  std::printf("100 MiB of output: %s in %.0f ms, peak memory growth %.1f MiB (cap 64 MiB)\n",
              outcomeText(t).c_str(), t.ms, growth / 1048576.0);
  EXPECT_EQ(outcomeText(t), "error -108");
  EXPECT_EQ(errorMessage(t), "Flood.scpt: output exceeds 64 MiB");
  if (kMemoryFiguresAreMeaningful) {
    EXPECT_LT(growth, cap + (16 << 20));
  }

  struct Case {
    std::string body;
    std::string outcome;
  } cases[] = {
      {"head -c 67108864 /dev/zero", "result text of 67108864 bytes"},
      {"head -c 67108865 /dev/zero", "error -108"},
      {"head -c 65535 /dev/zero | tr '\\0' x >&2; echo >&2; exit 1", "error 1"},
      {"head -c 65537 /dev/zero >&2", "error -108"},
  };
  for (const Case& c : cases) {
    TimedRun r = loadAndRun(dir_.write("Cap.scpt", "#!/bin/sh\n" + c.body + "\n"));
    std::string outcome = outcomeText(r);
    if (r.run.result && r.run.result->descriptorType() == kTypeUnicodeText) {
      outcome = "result text of " + std::to_string(r.run.result->stringValue()->size()) + " bytes";
    }
    EXPECT_EQ(outcome, c.outcome) << c.body;
    if (c.outcome == "error 1") {
      EXPECT_EQ(errorMessage(r), std::string(65535, 'x'));
    }
    if (c.body.find("65537") != std::string::npos) {
      EXPECT_EQ(errorMessage(r), "Cap.scpt: error output exceeds 64 KiB");
    }
  }
}

TEST_F(AppleScriptTest, AScriptThatNeverEndsIsKilledAfterTenSeconds) {
  PluginDescriptors plugin;
  TimedRun t = loadAndRun(dir_.write("Forever.scpt", preamble() + "sleep 1000\n"));
  std::printf("sleeping script ended after %.0f ms: %s\n", t.ms, outcomeText(t).c_str());
  EXPECT_EQ(outcomeText(t), "error -1712");
  EXPECT_EQ(errorMessage(t), "Forever.scpt: timed out after 10 s");
  EXPECT_GE(t.ms, 10000);
  EXPECT_LT(t.ms, 11500);
  expectCleanEnd(plugin, "Forever.scpt");
}

// Scripts that misbehave in every way the runner must survive. Each row
// shows the outcome the runner gives and how long the run took; every run
// ends within its bound, its child is reaped, nothing of its process group
// is left and no child held a descriptor of the plugin.
class HostileScriptsTest : public AppleScriptTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostileScriptsTest, EachEndsWithinItsBound) {
  const bool processDescriptors = GetParam();
  const milliseconds limit(400);
  const double limitMs = static_cast<double>(limit.count());
  PluginDescriptors plugin;

  const std::string garbage(
      "\xFF\xFE\x00"
      "abc\x80\x01",
      8);
  struct Case {
    const char* name;
    std::string body;  // after the preamble
    std::string file;  // the whole file instead, when not empty
    mode_t mode;
    std::string outcome;
    double minMs;
    double maxMs;
  } cases[] = {
      {"sleeps forever", "sleep 1000", "", 0755, "error -1712", limitMs, limitMs + 1000},
      {"ignores SIGTERM", "trap '' TERM\nwhile :; do sleep 1; done", "", 0755, "error -1712",
       limitMs, limitMs + 1000},
      {"stops itself", "kill -STOP $$", "", 0755, "error -1712", limitMs, limitMs + 1000},
      {"closes its output and sleeps", "exec >&- 2>&-\nsleep 1000", "", 0755, "error -1712",
       limitMs, limitMs + 1000},
      {"floods standard output", "yes flood", "", 0755, "error -108", 0, 3000},
      {"floods standard error", "yes flood >&2", "", 0755, "error -108", 0, 3000},
      {"prints binary garbage", "printf '\\377\\376\\000abc\\200\\001'", "", 0755,
       "result " + descriptorText(AppleEventDescriptor::text(garbage)), 0, 1000},
      {"prints invalid UTF-8 in notation", "printf '{name:\"\\377\"}'", "", 0755,
       "result reco[\"name\", \"\xFF\"]", 0, 1000},
      {"killed by a signal", "kill -KILL $$", "", 0755, "error -1", 0, 1000},
      {"no execute bit", "", "#!/bin/sh\necho '\"ran\"'\n", 0644, "not loaded", 0, 1000},
      {"no #! line", "", "echo '\"ran\"'\n", 0755, "error 126", 0, 1000},
      {"interpreter missing", "", "#!/nonexistent/interpreter\necho '\"ran\"'\n", 0755, "error 127",
       0, 1000},
      {"leaves a daemon holding its output",
       "sleep 1000 &\necho $! > '" + dir_.file("daemon") + "'\necho '\"done\"'", "", 0755,
       "result \"done\"", 0, 1000},
      {"leaves a daemon in its own session",
       "setsid sh -c 'echo $$ > daemon; exec sleep 1000' &\n"
       "while [ ! -s daemon ]; do sleep 0.01; done\necho '\"done\"'",
       "", 0755, "result \"done\"", 100, 1000},
      {"deletes itself", "rm -f \"$0\"\necho '\"gone\"'", "", 0755, "result \"gone\"", 0, 1000},
  };

  std::printf("%-34s %-28s %8s\n", "script", "outcome", "ms");
  int row = 0;
  for (const Case& c : cases) {
    std::remove(dir_.file("pid").c_str());
    std::remove(dir_.file("daemon").c_str());
    std::string path = dir_.write("Hostile" + std::to_string(row++) + ".scpt",
                                  c.file.empty() ? preamble() + c.body + "\n" : c.file, c.mode);
    // The short limit only where running out of time is the point: the
    // others must end on their own, well inside the real limit.
    const bool timesOut = c.outcome == "error -1712";
    ScriptRunSettings settings = withTimeLimit(timesOut ? limit : milliseconds(10000));
    settings.limits.watchExitThroughDescriptor = processDescriptors;
    TimedRun t = loadAndRun(path, settings);
    std::string outcome = outcomeText(t);
    std::string shown = outcome.substr(0, 28);
    for (char& ch : shown) {
      if (static_cast<unsigned char>(ch) < 0x20 || static_cast<unsigned char>(ch) >= 0x7F) ch = '?';
    }
    std::printf("%-34s %-28s %8.0f\n", c.name, shown.c_str(), t.ms);
    EXPECT_EQ(outcome, c.outcome) << c.name;
    EXPECT_GE(t.ms, c.minMs) << c.name;
    EXPECT_LT(t.ms, c.maxMs) << c.name;
    if (!c.file.empty()) continue;  // nothing ran

    if (std::string daemon = dir_.read("daemon"); !daemon.empty()) {
      pid_t pid = static_cast<pid_t>(std::atoi(daemon.c_str()));
      if (::getpgid(pid) == pid) {
        // The one that left the group lives on: stopping it is the script's
        // business, not the runner's. It holds no descriptor of the plugin.
        std::string listing;
        for (const fs::directory_entry& e :
             fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
          listing += "x -> " + fs::read_symlink(e.path()).string() + "\n";
        }
        plugin.expectNoneIn(listing, c.name);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    expectCleanEnd(plugin, c.name);
  }
}

INSTANTIATE_TEST_SUITE_P(ExitSeenThroughProcessDescriptor, HostileScriptsTest,
                         ::testing::Values(true));
INSTANTIATE_TEST_SUITE_P(ExitSeenByPeriodicCheck, HostileScriptsTest, ::testing::Values(false));

}  // namespace
