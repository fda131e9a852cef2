// The Mac's branch for a folder that ships its scripts' sources, run here
// through the real runner against stand-ins for osacompile and osascript:
// small sh scripts that record their arguments and do what the real tools
// do to the files (the "compiled" script is the source behind a "#!" line,
// so it runs here as every compiled script runs on Linux).
#include "scripts/script_source_compiler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#endif

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "descriptor_text.h"
#include "scripts/compiled_script_stamp.h"
#include "scripts/music_scripts.h"
#include "scripts/process_script_runner.h"
#include "temp_dir.h"
#include "text/sha256.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// osacompile's work as the stand-in does it: `-o OUTPUT SOURCE`.
constexpr const char* kCompiles = "{ echo '#!/bin/sh'; cat \"$3\"; } > \"$2\"\nchmod 755 \"$2\"\n";
// The same, slower, and noting in "$0.overlaps" a compile that began while
// another ran.
const std::string kSlowCompiles = "mkdir \"$0.busy\" 2>/dev/null || echo \"$3\" >> \"$0.overlaps\"\n"
                                  "sleep 0.3\n" + std::string(kCompiles) + "rmdir \"$0.busy\"\n";

// A plugin folder whose Scripts/ holds sources, the two stand-ins beside it
// and the record of their runs (outside the folder, so that the record is
// no file of Scripts/).
class SourceFolder {
 public:
  SourceFolder() {
    fs::create_directories(scripts());
    setCompiler(kCompiles);
    // osascript -ss SOURCE: the stand-in runs the source's text with sh.
    writeTool("osascript", "exec /bin/sh \"$2\"\n");
  }

  std::string folder() const { return root_.file("x.klPlugin"); }
  std::string scripts() const { return folder() + "/Scripts"; }
  std::string path(const std::string& relative) const { return folder() + "/" + relative; }

  // Scripts/NAME.applescript printing `result` (a text in result notation).
  void source(const std::string& name, const std::string& result) {
    testimg::writeFile(scripts() + "/" + name + ".applescript", "echo '" + result + "'\n");
  }
  void setCompiler(const std::string& body) { writeTool("osacompile", body); }

  ScriptTools tools() const { return {root_.file("osascript"), root_.file("osacompile")}; }

  // The stand-in's recorded argument lists, one line each.
  std::vector<std::string> calls(const std::string& tool) const {
    std::vector<std::string> lines;
    std::istringstream in(testimg::readFile(root_.file(tool + ".log")));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::set<std::string> scriptFiles() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(scripts()))
      names.insert(entry.path().filename().string());
    return names;
  }

 private:
  void writeTool(const std::string& name, const std::string& body) {
    std::string file = root_.file(name);
    testimg::writeFile(file,
                       "#!/bin/sh\necho \"$*\" >> '" + root_.file(name + ".log") + "'\n" + body);
    ::chmod(file.c_str(), 0755);
  }

  testimg::TempDir root_;
};

// A runner of the folder with the stand-ins, its log and a fake clock for
// the retry delay.
struct Runner {
  Runner(const SourceFolder& folder, milliseconds compileLimit = milliseconds(5000)) {
    platform::ProcessLimits limits;
    limits.timeLimit = kScriptTimeLimit;
    ScriptCompileSettings compile;
    compile.timeLimit = compileLimit;
    compile.now = [this] { return now; };
    runner.emplace(
        folder.folder(), limits, std::nullopt,
        [this](const std::string& line) { logged.push_back(line); }, folder.tools(), compile);
  }
  std::string run(const char* script) { return outcomeText(runner->runPluginScript(script)); }
  // Moves the background compiles on until none is left.
  void finishCompiles() {
    for (int i = 0; i < 5000 && runner->advanceCompiles(); ++i)
      std::this_thread::sleep_for(milliseconds(2));
  }

  std::chrono::steady_clock::time_point now{};
  std::vector<std::string> logged;
  std::optional<ProcessScriptRunner> runner;
};

std::string compileCall(const SourceFolder& folder, const std::string& name) {
  return "-o " + folder.scripts() + "/." + name + ".compiling-" + std::to_string(::getpid()) +
         ".scpt " + folder.scripts() + "/" + name + ".applescript";
}

TEST(ScriptSourceCompilerTest, NoRunWaitsForACompileAndEachScriptIsCompiledOnce) {
  SourceFolder folder;
  folder.source("GetState", "\"playing\"");
  folder.source("Play", "\"played\"");
  folder.setCompiler(kSlowCompiles);
  Runner runner(folder);
  // Launch runs while Music does not: nothing is compiled yet.
  EXPECT_EQ(runner.run(kScriptLaunch), "not loaded");
  EXPECT_EQ(runner.runner->advanceCompiles(), false);
  EXPECT_TRUE(folder.calls("osacompile").empty());

  // The first poll runs its source at once; the compiles start behind it,
  // the one the poll needed first, and a press meanwhile runs its source.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runner.run(kScriptGetState), "result \"playing\"");
  EXPECT_EQ(runner.run(kScriptPlay), "result \"played\"");
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(300))
      << "the runs waited for a compile";
  const std::string getState = "-ss " + folder.scripts() + "/GetState.applescript";
  const std::string play = "-ss " + folder.scripts() + "/Play.applescript";
  EXPECT_EQ(folder.calls("osascript"), (std::vector<std::string>{getState, play}));

  runner.finishCompiles();
  EXPECT_EQ(folder.calls("osacompile"), (std::vector<std::string>{compileCall(folder, "GetState"),
                                                                  compileCall(folder, "Play")}));
  EXPECT_FALSE(fs::exists(folder.tools().osacompile + ".overlaps")) << "one compile at a time";
  EXPECT_EQ(folder.scriptFiles(),
            (std::set<std::string>{"GetState.applescript", "GetState.scpt",
                                   "GetState.scpt.source-sha256", "Play.applescript", "Play.scpt",
                                   "Play.scpt.source-sha256"}))
      << "the compiled files under their own names with their stamps, no temporary left";
  EXPECT_EQ(runner.logged,
            (std::vector<std::string>{"Scripts/GetState.scpt compiled from GetState.applescript",
                                      "Scripts/Play.scpt compiled from Play.applescript"}));

  // Later runs run the compiled files.
  EXPECT_EQ(runner.run(kScriptGetState), "result \"playing\"");
  EXPECT_EQ(runner.run(kScriptPlay), "result \"played\"");
  EXPECT_EQ(folder.calls("osascript").size(), 2u) << "the compiled files ran themselves";

  // A runner started later (the plugin started again) finds them compiled.
  Runner again(folder);
  EXPECT_EQ(again.run(kScriptGetState), "result \"playing\"");
  again.finishCompiles();
  EXPECT_EQ(folder.calls("osacompile").size(), 2u);
}

TEST(ScriptSourceCompilerTest, AFileAtTheScriptsPathIsNeverCompiledOver) {
  struct Case {
    const char* name;
    const char* compiled;  // Scripts/GetState.scpt's text, or nullptr for none
    mode_t mode;
    bool withSource;
    const char* outcome;
  } cases[] = {
      {"a shipped compiled script runs as it is", "#!/bin/sh\necho '\"shipped\"'\n", 0755, true,
       "result \"shipped\""},
      {"one that cannot run stays what it is", "#!/bin/sh\necho '\"shipped\"'\n", 0644, true,
       "not loaded"},
      {"neither the script nor its source", nullptr, 0, false, "not loaded"},
  };
  for (const Case& c : cases) {
    SourceFolder folder;
    if (c.withSource) folder.source("GetState", "\"from source\"");
    if (c.compiled) {
      std::string file = folder.path(kScriptGetState);
      testimg::writeFile(file, c.compiled);
      ::chmod(file.c_str(), c.mode);
    }
    Runner runner(folder);
    EXPECT_EQ(runner.run(kScriptGetState), c.outcome) << c.name;
    EXPECT_EQ(runner.run(kScriptGetState), c.outcome) << c.name;
    EXPECT_TRUE(folder.calls("osacompile").empty()) << c.name;
    EXPECT_TRUE(folder.calls("osascript").empty()) << c.name;
    EXPECT_TRUE(runner.logged.empty()) << c.name;
  }
}

TEST(ScriptSourceCompilerTest, AScriptCompiledFromAnEarlierSourceIsNeitherRunNorKept) {
  // An update brought a new source; the compiled script beside it is what
  // an earlier one made, or the user's own.
  const std::string oldSource = "echo '\"old\"'\n";
  enum class Stamp { kNone, kEarlierSource, kNoHash, kThisSource };
  struct Case {
    const char* name;
    Stamp stamp;  // beside Scripts/GetState.scpt
    bool withSource;
    const char* outcome;
    bool compiled;
  } cases[] = {
      {"stamped from the earlier source", Stamp::kEarlierSource, true, "result \"new\"", true},
      {"a stamp that is no hash", Stamp::kNoHash, true, "result \"new\"", true},
      {"stamped from the source as it is", Stamp::kThisSource, true, "result \"old\"", false},
      {"no stamp: the user's own", Stamp::kNone, true, "result \"old\"", false},
      {"a stamp with no source left", Stamp::kEarlierSource, false, "result \"old\"", false},
  };
  for (const Case& c : cases) {
    SourceFolder folder;
    if (c.withSource) folder.source("GetState", "\"new\"");
    const std::string compiled = folder.path(kScriptGetState);
    testimg::writeFile(compiled, "#!/bin/sh\n" + oldSource);
    ::chmod(compiled.c_str(), 0755);
    const std::string source = folder.scripts() + "/GetState.applescript";
    switch (c.stamp) {
      case Stamp::kNone:
        break;
      case Stamp::kEarlierSource:
        ASSERT_TRUE(writeSourceStamp(compiled, sha256Hex(oldSource) + "\n"));
        break;
      case Stamp::kNoHash:
        ASSERT_TRUE(writeSourceStamp(compiled, "x"));
        break;
      case Stamp::kThisSource:
        ASSERT_TRUE(writeSourceStamp(compiled, *sourceStampOf(source)));
        break;
    }
    Runner runner(folder);
    EXPECT_EQ(runner.run(kScriptGetState), c.outcome) << c.name;
    runner.finishCompiles();
    EXPECT_EQ(runner.run(kScriptGetState), c.outcome) << c.name;
    EXPECT_EQ(folder.calls("osacompile").size(), c.compiled ? 1u : 0u) << c.name;
    if (c.compiled) {
      EXPECT_EQ(runner.logged,
                (std::vector<std::string>{
                    "Scripts/GetState.scpt was compiled from an earlier GetState.applescript: "
                    "it is removed and compiled again",
                    "Scripts/GetState.scpt compiled from GetState.applescript"}))
          << c.name;
      EXPECT_EQ(testimg::readFile(sourceStampPath(compiled)), *sourceStampOf(source))
          << c.name << ": the new compile's stamp";
    } else {
      EXPECT_TRUE(runner.logged.empty()) << c.name;
    }
    // A runner started later (the plugin started again) keeps what it finds.
    Runner again(folder);
    EXPECT_EQ(again.run(kScriptGetState), c.outcome) << c.name;
    again.finishCompiles();
    EXPECT_EQ(folder.calls("osacompile").size(), c.compiled ? 1u : 0u) << c.name;
  }
}

TEST(ScriptSourceCompilerTest, TwoRunnersAtOnceCompileOnce) {
  SourceFolder folder;
  folder.source("GetState", "\"playing\"");
  folder.setCompiler(kSlowCompiles);
  // Two runners, as two plugin processes on one folder would be, each on a
  // thread of its own: the one whose compile holds the source's lock
  // compiles it; the other runs the source meanwhile.
  Runner first(folder);
  Runner second(folder);
  std::string firstOutcome;
  std::string secondOutcome;
  std::thread a([&] {
    firstOutcome = first.run(kScriptGetState);
    first.finishCompiles();
  });
  std::thread b([&] {
    secondOutcome = second.run(kScriptGetState);
    second.finishCompiles();
  });
  a.join();
  b.join();
  EXPECT_EQ(firstOutcome, "result \"playing\"");
  EXPECT_EQ(secondOutcome, "result \"playing\"");
  EXPECT_EQ(folder.calls("osacompile").size(), 1u);
  EXPECT_EQ(first.logged.size() + second.logged.size(), 1u) << "one compile logged";
  EXPECT_EQ(folder.scriptFiles(), (std::set<std::string>{"GetState.applescript", "GetState.scpt",
                                                         "GetState.scpt.source-sha256"}));
  EXPECT_EQ(first.run(kScriptGetState), "result \"playing\"");
  EXPECT_EQ(second.run(kScriptGetState), "result \"playing\"");
  EXPECT_EQ(folder.calls("osascript").size(), 2u) << "both run the compiled file now";
}

TEST(ScriptSourceCompilerTest, AFailedCompileLeavesNoScriptAndIsTriedAgainAfterTheDelay) {
  // Each compiler writes part of its output first, as a compile killed half
  // way would have.
  const std::string partly = "echo '#!/bin/sh' > \"$2\"\nchmod 755 \"$2\"\n";
  struct Case {
    const char* name;
    std::string compiler;
    int errorNumber;
  } cases[] = {
      {"killed at the time limit", partly + "sleep 5\n", kScriptTimedOutErrorNumber},
      {"killed by a signal", partly + "kill -9 $$\n", -1},
      {"a syntax error",
       partly + "echo \"$3:10:15: syntax error: Expected end of line but found identifier. "
                "(-2741)\" >&2\nexit 1\n",
       -2741},
      {"ended well but wrote nothing", "exit 0\n", kCompileLeftNoScriptErrorNumber},
      {"osacompile missing", "", 127},
  };
  for (const Case& c : cases) {
    SourceFolder folder;
    folder.source("GetState", "\"playing\"");
    folder.setCompiler(c.compiler);
    ScriptTools tools = folder.tools();
    if (c.errorNumber == 127) fs::remove(tools.osacompile);
    Runner runner(folder, milliseconds(500));
    const std::string error = "error " + std::to_string(c.errorNumber);

    // The source runs at once while its compile fails behind it, or, once
    // the compile has failed (a missing osacompile does before the run),
    // the run gives its error.
    const std::string first = runner.run(kScriptGetState);
    EXPECT_TRUE(first == "result \"playing\"" || first == error) << c.name << ": " << first;
    runner.finishCompiles();
    EXPECT_EQ(folder.scriptFiles(), std::set<std::string>{"GetState.applescript"}) << c.name;
    ASSERT_EQ(runner.logged.size(), 1u) << c.name;
    EXPECT_EQ(runner.logged[0].rfind("Scripts/GetState.applescript could not be compiled: {", 0),
              0u)
        << runner.logged[0];
    // Within the delay the error stands, with no compile.
    size_t compiles = folder.calls("osacompile").size();
    runner.now += kScriptCompileRetryDelay - milliseconds(1);
    EXPECT_EQ(runner.run(kScriptGetState), error) << c.name;
    EXPECT_EQ(folder.calls("osacompile").size(), compiles) << c.name;
    EXPECT_EQ(runner.logged.size(), 1u) << c.name;

    // After it the next run runs the source and compiles again, now with a
    // working compiler.
    folder.setCompiler(kCompiles);
    runner.now += milliseconds(1);
    EXPECT_EQ(runner.run(kScriptGetState), "result \"playing\"") << c.name;
    runner.finishCompiles();
    EXPECT_EQ(folder.calls("osacompile").size(), compiles + 1) << c.name;
    EXPECT_EQ(folder.scriptFiles(),
              (std::set<std::string>{"GetState.applescript", "GetState.scpt",
                                     "GetState.scpt.source-sha256"}))
        << c.name;
  }
}

TEST(ScriptSourceCompilerTest, APluginKilledMidCompileLeavesNoScriptAndTheNextRunCompiles) {
  SourceFolder folder;
  folder.source("GetState", "\"playing\"");
  // Play has no source here, so nothing compiles it or clears what an
  // earlier compile of it left.
  const std::string otherScripts = ".Play.compiling-1.scpt";
  testimg::writeFile(folder.scripts() + "/" + otherScripts, "#!/bin/sh\n");
  // The compiler writes the start of its output; then the runner's process
  // (a child of this test, standing for the plugin) is killed.
  folder.setCompiler("echo '#!/bin/sh' > \"$2\"\nchmod 755 \"$2\"\nkill -9 $PPID\n");
  EXPECT_EXIT(
      {
        Runner killed(folder);
        killed.run(kScriptGetState);
        killed.finishCompiles();
        std::exit(0);
      },
      testing::KilledBySignal(SIGKILL), "");
  std::set<std::string> left = folder.scriptFiles();
  EXPECT_EQ(left.count("GetState.scpt"), 0u);
  EXPECT_EQ(left.size(), 3u) << "the source, the other leftover and the killed compile's";
  // A child the killed runner was starting holds a copy of its descriptors,
  // the source's lock among them, until its exec: on a loaded machine a
  // moment after the runner is gone. The plugin started again comes later.
  {
    const std::string source = folder.scripts() + "/GetState.applescript";
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    ::close(fd);
  }

  folder.setCompiler(kCompiles);
  Runner runner(folder);
  EXPECT_EQ(runner.run(kScriptGetState), "result \"playing\"");
  runner.finishCompiles();
  EXPECT_EQ(folder.scriptFiles(),
            (std::set<std::string>{"GetState.applescript", "GetState.scpt",
                                   "GetState.scpt.source-sha256", otherScripts}))
      << "a compile clears its own script's leftovers only";
}

// Takes away this thread's right to write where its permissions say no, as
// root too (tests may run as root, which may write anywhere): Linux keeps
// capabilities per thread, and the one dropped comes back when this ends.
class WritesRefused {
 public:
  explicit WritesRefused(const std::string& directory) : directory_(directory) {
    ::chmod(directory_.c_str(), 0555);
#if defined(__linux__)
    if (::geteuid() == 0 && capabilities(saved_)) {
      __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
      lowered[0].effective &= ~(1u << CAP_DAC_OVERRIDE);
      dropped_ = setCapabilities(lowered);
    }
#endif
  }
  ~WritesRefused() {
#if defined(__linux__)
    if (dropped_) setCapabilities(saved_);
#endif
    ::chmod(directory_.c_str(), 0755);
  }
  // Whether this thread can in fact not create a file there.
  bool inEffect() const {
    std::string probe = directory_ + "/.probe";
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (fd < 0) return true;
    ::close(fd);
    ::unlink(probe.c_str());
    return false;
  }

 private:
#if defined(__linux__)
  static bool capabilities(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capget, &header, data) == 0;
  }
  static bool setCapabilities(__user_cap_data_struct* data) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    return ::syscall(SYS_capset, &header, data) == 0;
  }
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
#endif
  std::string directory_;
};

TEST(ScriptSourceCompilerTest, AFolderThatCannotBeWrittenRunsTheSourcesThroughOsascript) {
  SourceFolder folder;
  folder.source("GetState", "\"playing\"");
  folder.source("Play", "\"played\"");
  Runner runner(folder);
  {
    WritesRefused refused(folder.scripts());
    ASSERT_TRUE(refused.inEffect());
    EXPECT_EQ(runner.run(kScriptGetState), "result \"playing\"");
    EXPECT_EQ(runner.run(kScriptGetState), "result \"playing\"");
    EXPECT_EQ(runner.run(kScriptPlay), "result \"played\"");
    runner.finishCompiles();
  }
  const std::string getState = "-ss " + folder.scripts() + "/GetState.applescript";
  EXPECT_EQ(folder.calls("osascript"),
            (std::vector<std::string>{getState, getState,
                                      "-ss " + folder.scripts() + "/Play.applescript"}));
  EXPECT_TRUE(folder.calls("osacompile").empty());
  EXPECT_EQ(runner.logged, std::vector<std::string>{kScriptsNotWritableLogLine}) << "logged once";
  EXPECT_EQ(folder.scriptFiles(),
            (std::set<std::string>{"GetState.applescript", "Play.applescript"}));

  // Once the folder can be written, the next run's script is compiled.
  EXPECT_EQ(runner.run(kScriptGetState), "result \"playing\"");
  runner.finishCompiles();
  EXPECT_EQ(folder.calls("osacompile"), std::vector<std::string>{compileCall(folder, "GetState")});
  EXPECT_EQ(runner.run(kScriptGetState), "result \"playing\"");
  EXPECT_EQ(folder.calls("osascript").size(), 4u);
}

}  // namespace
