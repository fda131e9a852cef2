// The plugin folder as `cmake --install` lays it out, and the simulated music
// player behind its scripts, run as real child processes against a state file
// in a temporary directory.
#include <fcntl.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_files.h"
#include "json/json.h"
#include "plugin_harness.h"
#include "process_group.h"
#include "resources/key_image.h"
#include "mpris/player_settings.h"
#include "image/image.h"
#include "resources/plugin_files.h"
#include "scripts/music_scripts.h"
#include "scripts/process_script_runner.h"

// Handed to every child, so what a test sets with setenv() before spawning reaches the scripts.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using platform::Json;

// Replaces the whole file. The temporary stream closes at the end of the statement, so a child
// started next sees all the text. The parent directory must exist, since a failed open goes
// unreported.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// mkdtemp() writes the chosen name over the X's in place, so it needs a writable string. An empty
// path means failure.
fs::path makeTempDir() {
  std::string pattern = (fs::temp_directory_path() / "player-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

// A child process with its output going to files.
struct Child {
  // Stays -1 when the start failed. The child leads its own process group, so this is also the
  // group's number, and kill(-pid) reaches the commands it runs.
  pid_t pid = -1;
  fs::path out, err;
};

// Starts argv[0], which must be a path because posix_spawn() does not search PATH. Output goes to
// files and not pipes, so many children can run at once without blocking on output nobody has read
// yet.
Child spawnChild(const std::vector<std::string>& argv, const fs::path& cwd, const fs::path& logs) {
  static int serial = 0;
  Child child;
  // The counter runs over the whole process, so parallel children never share a log: the first
  // gets out-1 and err-1, the next out-2 and err-2.
  child.out = logs / ("out-" + std::to_string(++serial));
  child.err = logs / ("err-" + std::to_string(serial));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order they were added. The log files are thus opened before the change
  // of directory, while argv[0] is looked up after it and should be absolute.
  posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
  // Its own process group, so that killing it also ends the commands it runs.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group numbered like the child's own pid.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn() returns its error instead of setting errno, and leaves the pid unspecified on
  // failure, so -1 is put back for waitChild() to recognise.
  if (posix_spawn(&child.pid, args[0], &actions, &attr, args.data(), environ) != 0) child.pid = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

bool anyAlive(const std::vector<ProcessEntry>& processes) {
  for (const ProcessEntry& p : processes) {
    if (p.state != 'Z') return true;
  }
  return false;
}

// Kills the child's whole process group and waits until every member has
// ended: one still inside a system call (a rename, say) finishes it after
// the group's leader has been reaped.
void killGroup(const Child& child) {
  kill(-child.pid, SIGKILL);
  waitpid(child.pid, nullptr, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (anyAlive(processesInGroup(child.pid)) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Exit status of the child, or -1 when it did not end within 20 s (it is
// killed then) or could not be started.
int waitChild(const Child& child) {
  if (child.pid < 0) return -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int status = 0;
  // With WNOHANG, 0 means still running, so this polls every millisecond until the child ends or
  // the deadline passes.
  while (waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      // The negative pid kills the whole group. The blocking waitpid() after it collects the
      // child, which would otherwise remain as a zombie.
      kill(-child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // A child ended by a signal has no exit status and gives -1 too, so it never counts as a
  // success.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a script run gives: its result text (standard output less one
// trailing newline) when it succeeded, else the error number that ends the
// last non-empty line of its standard error (0 when there is none).
struct ScriptRun {
  bool succeeded = false;
  std::string output;
  int errorNumber = 0;
  // Filled from standard error whether or not the run succeeded, so that failure messages can show
  // it.
  std::string errorLine;
};

// Waits before reading, as the log files are complete only once the child has ended. A timeout or
// a failed start simply gives an unsuccessful run with whatever output there is.
ScriptRun finishRun(const Child& child) {
  ScriptRun run;
  run.succeeded = waitChild(child) == 0;
  run.output = testimg::readFile(child.out);
  if (!run.output.empty() && run.output.back() == '\n') run.output.pop_back();
  std::istringstream err(testimg::readFile(child.err));
  for (std::string line; std::getline(err, line);) {
    if (!line.empty()) run.errorLine = line;
  }
  // A line ending in "isn't running. (-600)" is cut after its last '(' and atoi() reads -600,
  // stopping at the ')'. Text without a number there gives 0.
  size_t open = run.errorLine.rfind('(');
  if (!run.errorLine.empty() && run.errorLine.back() == ')' && open != std::string::npos) {
    run.errorNumber = std::atoi(run.errorLine.c_str() + open + 1);
  }
  return run;
}

// One script run the way the plugin's runner does it: no arguments, standard
// input from /dev/null, the plugin folder as working directory, this
// process's environment. (Kept in one place so that it can run through the
// plugin's own script runner instead.)
ScriptRun runScript(const fs::path& path, const fs::path& folder, const fs::path& logs) {
  return finishRun(spawnChild({path.string()}, folder, logs));
}

// A record of text fields, {label:"text", ...}, as a map; absent when the
// text is not such a record.
std::optional<std::map<std::string, std::string>> parseTextRecord(const std::string& s) {
  // Walks the text once with `i` at the start of each label. In {state:"kPSP", trackID:"7"} the
  // first colon is at 6, the label is characters 1 to 5, the value starts at 8 and its closing
  // quote is at 12; skipping the quote and ", " puts `i` at 15, on the next label.
  std::map<std::string, std::string> fields;
  size_t i = 0;
  if (s.empty() || s[i++] != '{') return std::nullopt;
  while (true) {
    // The value must open with a quote right after the colon, so an unquoted value or an empty
    // record {} is rejected. A colon inside a value does no harm, as the search starts at the
    // label.
    size_t colon = s.find(':', i);
    if (colon == std::string::npos || colon + 1 >= s.size() || s[colon + 1] != '"') {
      return std::nullopt;
    }
    std::string label = s.substr(i, colon - i), value;
    for (i = colon + 2; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\') {
        if (++i == s.size() || (s[i] != '\\' && s[i] != '"')) return std::nullopt;
      }
      value += s[i];
    }
    // Reaching the end here means the closing quote is missing; otherwise this steps over it.
    if (i++ >= s.size()) return std::nullopt;
    fields[label] = value;
    // A record goes on after exactly ", " and ends with a "}" that is the last character, so text
    // after the record is an error.
    if (s.compare(i, 2, ", ") == 0) {
      i += 2;
    } else if (s.compare(i, std::string::npos, "}") == 0) {
      return fields;
    } else {
      return std::nullopt;
    }
  }
}

// The bytes of raw JPEG data «data JPEG<upper-case hex>»; absent otherwise.
std::optional<std::string> parseJpegData(const std::string& s) {
  // The guillemets are two UTF-8 bytes each. The first literal is split because "\xAB" followed
  // directly by "data" would take the d and the a as further hex digits.
  const std::string head =
                        "\xC2\xAB"
                        "data JPEG",
                    tail = "\xC2\xBB";
  // The length is checked first, so that the subtractions below cannot go under zero and head and
  // tail cannot overlap.
  if (s.size() < head.size() + tail.size() || s.compare(0, head.size(), head) != 0 ||
      s.compare(s.size() - tail.size(), tail.size(), tail) != 0) {
    return std::nullopt;
  }
  std::string hex = s.substr(head.size(), s.size() - head.size() - tail.size()), bytes;
  if (hex.size() % 2) return std::nullopt;
  auto digit = [](char c) {
    // Lower-case digits give -1 and so fail the parse. For "FF" both digits are 15, and 15 * 16 +
    // 15 is the byte 255.
    return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
  };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes += char(hi * 16 + lo);
  }
  return bytes;
}

// Width, height and the alpha values found, of a PNG file; absent when the
// file is not a readable PNG.
struct PngInfo {
  unsigned width = 0, height = 0;
  // Only the extremes count, alpha 0 and alpha 255; the half-transparent pixels of a smooth edge
  // set neither flag.
  bool hasTransparent = false, hasOpaque = false;
};

std::optional<PngInfo> readPng(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  std::string bytes = testimg::readFile(path);
  // png_sig_cmp() returns 0 for a match and looks at eight bytes, hence the length check before
  // it.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) ||
      !png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) {
    return std::nullopt;
  }
  // The format has to be set before PNG_IMAGE_SIZE(), which works out the buffer from it. libpng
  // then converts any kind of PNG to four bytes a pixel.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) return std::nullopt;
  PngInfo info{image.width, image.height};
  // Alpha is the fourth byte of each pixel, so the walk starts at 3 and takes steps of 4.
  for (size_t i = 3; i < pixels.size(); i += 4) {
    info.hasTransparent |= pixels[i] == 0;
    info.hasOpaque |= pixels[i] == 255;
  }
  return info;
}

// Lays out the plugin folder once per test process, with this build's cmake.
class PluginFolder {
 public:
  // The install runs on the first call and its result is shared by all tests that follow. The
  // folder is removed when the process exits, so tests must not leave changes in it.
  static const PluginFolder& get() {
    static PluginFolder folder;
    return folder;
  }
  const fs::path& path() const { return path_; }
  bool ok() const { return ok_; }
  ~PluginFolder() {
    // The error code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(prefix_, ec);
  }

 private:
  PluginFolder() : prefix_(makeTempDir()) {
    path_ = prefix_ / PLUGIN_FOLDER_NAME;
    // The prefix also serves as working directory and log folder, so the install's output lies
    // beside the plugin folder and not inside it. When the install fails ok_ turns out false,
    // which the tests assert on before they use the folder.
    Child child =
        spawnChild({CMAKE_COMMAND_PATH, "--install", TEST_BINARY_DIR, "--prefix", prefix_.string()},
                   prefix_, prefix_);
    ok_ = waitChild(child) == 0;
  }
  fs::path prefix_, path_;
  bool ok_ = false;
};

// Looks at the installed files without running any of them: permissions, icons, manifest and
// artwork.
TEST(PluginFolderTest, InstallLaysOutScriptsIconsAndManifest) {
  const PluginFolder& folder = PluginFolder::get();
  ASSERT_TRUE(folder.ok()) << "cmake --install failed";
  const fs::path& dir = folder.path();
  EXPECT_EQ(access((dir / "bin/applemusic-plugin").c_str(), X_OK), 0);

  // The setting selects the MPRIS players; the simulated player's scripts
  // live with it, not in Scripts/, which would take their place.
  EXPECT_EQ(parsePlayerSettings(testimg::readFile(dir / kPlayerSettingsFile)).mode,
            PlayerSettings::Mode::kMpris);
  EXPECT_FALSE(fs::exists(dir / "Scripts"));
  for (const char* name : kAllScripts) {
    fs::path script = dir / "Player" / name;
    EXPECT_TRUE(fs::is_regular_file(script)) << name;
    EXPECT_EQ(access(script.c_str(), X_OK), 0) << name;
    // rfind() with position 0 can match only at the start, so this asks whether the file begins
    // with the shell line.
    EXPECT_EQ(testimg::readFile(script).rfind("#!/bin/sh\n", 0), 0u) << name;
  }
  // Each listed script was found above, so an equal count means the folder holds nothing else.
  size_t scripts = std::distance(fs::directory_iterator(dir / "Player/Scripts"), fs::directory_iterator());
  EXPECT_EQ(scripts, std::size(kAllScripts));

  for (const char* icon : {"Images/btn_music_volume_up.png", "Images/btn_music_volume_down.png"}) {
    std::optional<PngInfo> png = readPng(dir / icon);
    ASSERT_TRUE(png) << icon;
    EXPECT_EQ(png->width, 144u) << icon;
    EXPECT_EQ(png->height, 144u) << icon;
    EXPECT_TRUE(png->hasTransparent && png->hasOpaque) << icon << ": shapes on transparency";
  }
  EXPECT_NE(testimg::readFile(dir / "Images/btn_music_volume_up.png"),
            testimg::readFile(dir / "Images/btn_music_volume_down.png"));

  // The manifest names the executable, the watched application and, for each
  // of the six actions, a 144 x 144 picture per state.
  std::optional<platform::Json> manifest =
      platform::parseJson(testimg::readFile(dir / "manifest.json"));
  ASSERT_TRUE(manifest && manifest->is_object());
  EXPECT_EQ((*manifest)["executable"], "bin/applemusic-plugin");
  EXPECT_TRUE(fs::exists(dir / (*manifest)["executable"].get<std::string>()));
  EXPECT_EQ((*manifest)["watchedApplications"], platform::Json::array({"com.apple.Music"}));
  // Named for what it drives here, the desktop's MPRIS players, not Music.
  EXPECT_EQ((*manifest)["name"], "Music keys");
  EXPECT_NE((*manifest)["description"].get<std::string>().find("MPRIS"), std::string::npos);
  EXPECT_TRUE((*manifest)["version"].is_string());
  std::map<std::string, size_t> expectedStates = {
      {"com.tarvix.applemusic.play", 2},     {"com.tarvix.applemusic.shuffle", 2},
      {"com.tarvix.applemusic.love", 2},     {"com.tarvix.applemusic.next", 1},
      {"com.tarvix.applemusic.previous", 1}, {"com.tarvix.applemusic.volume", 1}};
  // Comparing whole maps catches a missing action, an extra one and a wrong number of states in
  // one check.
  std::map<std::string, size_t> states;
  std::set<std::string> pictures;
  for (const platform::Json& action : (*manifest)["actions"]) {
    std::string id = action["identifier"].get<std::string>();
    EXPECT_TRUE(action["name"].is_string()) << id;
    states[id] = action["states"].size();
    for (const platform::Json& state : action["states"]) {
      std::string image = state["image"].get<std::string>();
      std::optional<PngInfo> png = readPng(dir / image);
      ASSERT_TRUE(png) << image;
      EXPECT_EQ(png->width, 144u) << image;
      EXPECT_EQ(png->height, 144u) << image;
      pictures.insert(testimg::readFile(dir / image));
    }
  }
  EXPECT_EQ(states, expectedStates);
  // The set holds file contents, not names, so two files with the same picture count once. The
  // expected states add up to 2 + 2 + 2 + 1 + 1 + 1 = 9.
  EXPECT_EQ(pictures.size(), 9u) << "every state has a picture of its own";
  // Picked by position; the next check makes sure that it really is the volume action.
  const platform::Json& volume = (*manifest)["actions"][5];
  EXPECT_EQ(volume["identifier"], "com.tarvix.applemusic.volume");
  EXPECT_EQ(volume["settings"]["currentSelectedID"]["default"], "up");

  // The player's artwork: distinct 600 x 600 JPEGs.
  std::set<std::string> artwork;
  for (int n = 1; n <= 5; ++n) {
    std::string jpeg =
        testimg::readFile(dir / ("Player/Artwork/track-" + std::to_string(n) + ".jpg"));
    // Only the header is decoded, which is enough to learn the size.
    tjhandle tj = tjInitDecompress();
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    EXPECT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()),
                                  jpeg.size(), &width, &height, &subsampling, &colorspace),
              0);
    tjDestroy(tj);
    EXPECT_EQ(width, 600);
    EXPECT_EQ(height, 600);
    artwork.insert(jpeg);
  }
  EXPECT_EQ(artwork.size(), 5u);
}

// Each test gets its own state file through APPLEMUSIC_SIM_STATE.
class PlayerScriptsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(PluginFolder::get().ok()) << "cmake --install failed";
    folder_ = PluginFolder::get().path();
    temp_ = makeTempDir();
    ASSERT_FALSE(temp_.empty());
    logs_ = temp_ / "logs";
    fs::create_directory(logs_);
    // The "player" directory is not created here, so the scripts have to make it. Tests that write
    // the file by hand create it first.
    state_ = temp_ / "player" / "state";
    setenv("APPLEMUSIC_SIM_STATE", state_.c_str(), 1);
  }
  void TearDown() override {
    // The environment belongs to the whole process, so the variable must not outlive the test
    // whose directory it points into.
    unsetenv("APPLEMUSIC_SIM_STATE");
    std::error_code ec;
    fs::remove_all(temp_, ec);
  }

  ScriptRun run(const std::string& script) {
    return runScript(folder_ / "Player/Scripts" / script, folder_, logs_);
  }
  // Runs a script that must succeed.
  std::string ok(const std::string& script) {
    ScriptRun r = run(script);
    EXPECT_TRUE(r.succeeded) << script << ": " << r.errorLine;
    return r.output;
  }
  // Runs the player's own command line with a single command, for things the scripts do not offer,
  // such as reset, quit and is-running.
  ScriptRun player(const std::string& command) {
    return finishRun(
        spawnChild({(folder_ / "Player/player.sh").string(), command}, folder_, logs_));
  }
  // Output that does not parse fails the test here and gives an empty map, so that the caller's
  // comparisons fail too instead of reading an absent value.
  std::map<std::string, std::string> record() {
    std::string out = ok("GetState.scpt");
    std::optional<std::map<std::string, std::string>> fields = parseTextRecord(out);
    EXPECT_TRUE(fields) << out;
    return fields.value_or(std::map<std::string, std::string>{});
  }
  // The state file as key -> value.
  std::map<std::string, std::string> stateFile() {
    std::map<std::string, std::string> file;
    std::istringstream in(testimg::readFile(state_));
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      // Only the first space separates, so values keep their own spaces, even leading ones. A line
      // without a space is a key with an empty value.
      size_t space = line.find(' ');
      file[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return file;
  }
  // The record GetState prints, as the state file says it must be.
  std::map<std::string, std::string> expectedRecord() {
    // Worked out from the file alone, so that comparing it with record() checks what GetState
    // prints against what is stored. With "current 2" the track fields come from keys starting
    // with "track.2.". A missing key gives an empty text, which then differs from anything the
    // script fills in.
    std::map<std::string, std::string> f = stateFile();
    std::string track = "track." + f["current"] + ".";
    std::map<std::string, std::string> codes = {
        {"playing", "kPSP"}, {"paused", "kPSp"}, {"stopped", "kPSS"}};
    return {{"isShuffling", f["shuffle"]},   {"isLoved", f[track + "loved"]},
            {"isRepeating", f["repeat"]},    {"state", codes[f["state"]]},
            {"trackID", f[track + "id"]},    {"trackArtist", f[track + "artist"]},
            {"trackName", f[track + "name"]}};
  }

  fs::path folder_, temp_, logs_, state_;
};

// One long session in which every step builds on the state left by the one before, so the steps
// cannot be reordered. The record is compared with the file for agreement and with fixed values
// for correctness.
TEST_F(PlayerScriptsTest, StateRecordFollowsASequenceOfPresses) {
  ok("Launch.scpt");
  std::map<std::string, std::string> r = record();
  EXPECT_EQ(r, expectedRecord());
  EXPECT_EQ(r["state"], "kPSS");
  EXPECT_EQ(r["trackID"], "1001");
  EXPECT_EQ(r["isShuffling"], "false");

  ok("PlayPause.scpt");
  ok("ShufflingToggle.scpt");
  ok("LoveOn.scpt");
  r = record();
  EXPECT_EQ(r, expectedRecord());
  EXPECT_EQ(r["state"], "kPSP");
  EXPECT_EQ(r["isShuffling"], "true");
  EXPECT_EQ(r["isLoved"], "true");

  // The loved mark belongs to the track it was given to.
  ok("NextTrack.scpt");
  r = record();
  EXPECT_EQ(r, expectedRecord());
  EXPECT_EQ(r["trackID"], "1002");
  EXPECT_EQ(r["isLoved"], "false");
  EXPECT_EQ(r["state"], "kPSP");

  // A step is 10 and the volume starts at 50, so five steps reach 100 and the other seven must
  // stay there.
  for (int i = 0; i < 12; ++i) ok("VolumeUp.scpt");
  EXPECT_EQ(stateFile()["volume"], "100");
  EXPECT_EQ(player("volume").output, "100");
  ok("VolumeDown.scpt");
  EXPECT_EQ(stateFile()["volume"], "90");
  // Nine steps lead from 90 to 0; the last two must not go below it.
  for (int i = 0; i < 11; ++i) ok("VolumeDown.scpt");
  EXPECT_EQ(stateFile()["volume"], "0");

  // Previous from the first track wraps to the last, next from the last to
  // the first.
  ok("PreviousTrack.scpt");
  // The press before this one went from 1002 back to 1001, and this one wraps round to 1005.
  ok("PreviousTrack.scpt");
  r = record();
  EXPECT_EQ(r, expectedRecord());
  EXPECT_EQ(r["trackID"], "1005");
  ok("NextTrack.scpt");
  r = record();
  EXPECT_EQ(r["trackID"], "1001");
  // Track 1001 was loved at the start and has kept its mark while other tracks were current.
  EXPECT_EQ(r["isLoved"], "true");

  // Quitting leaves playback paused; launching again resumes there.
  EXPECT_EQ(player("is-running").output, "true");
  EXPECT_TRUE(player("quit").succeeded);
  EXPECT_EQ(player("is-running").output, "false");
  ok("Launch.scpt");
  r = record();
  EXPECT_EQ(r["state"], "kPSp");
  EXPECT_EQ(r["trackID"], "1001");
  EXPECT_EQ(r["isShuffling"], "true");
}

TEST_F(PlayerScriptsTest, ControlScriptsDoWhatTheirNamesSay) {
  struct Case {
    // Split at spaces, so "play pause" is two commands and "" is none. "next next next next" leads
    // from the first track to the fifth, from where NextTrack must wrap to 1001.
    const char* from;  // player.sh commands run first, after reset and launch
    const char* script;
    const char* field;  // record field
    const char* expected;
  } cases[] = {
      {"", "Play.scpt", "state", "kPSP"},
      {"pause", "Play.scpt", "state", "kPSP"},
      {"play", "Pause.scpt", "state", "kPSp"},
      {"", "Pause.scpt", "state", "kPSS"},
      {"", "PlayPause.scpt", "state", "kPSP"},
      {"play", "PlayPause.scpt", "state", "kPSp"},
      {"play pause", "PlayPause.scpt", "state", "kPSP"},
      {"", "ShufflingToggle.scpt", "isShuffling", "true"},
      {"shuffle-on", "ShufflingToggle.scpt", "isShuffling", "false"},
      {"", "ShufflingOn.scpt", "isShuffling", "true"},
      {"shuffle-on", "ShufflingOn.scpt", "isShuffling", "true"},
      {"shuffle-on", "ShufflingOff.scpt", "isShuffling", "false"},
      {"", "ShufflingOff.scpt", "isShuffling", "false"},
      {"", "LoveToggle.scpt", "isLoved", "true"},
      {"love-on", "LoveToggle.scpt", "isLoved", "false"},
      {"", "LoveOn.scpt", "isLoved", "true"},
      {"love-on", "LoveOff.scpt", "isLoved", "false"},
      {"repeat-on", "Play.scpt", "isRepeating", "true"},
      {"", "NextTrack.scpt", "trackID", "1002"},
      {"next next next next", "NextTrack.scpt", "trackID", "1001"},
      {"", "PreviousTrack.scpt", "trackID", "1005"},
      {"next", "PreviousTrack.scpt", "trackID", "1001"},
      {"", "Launch.scpt", "state", "kPSS"},
      {"play", "Launch.scpt", "state", "kPSP"},  // already running: no change
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " then " + c.script);
    // Every row starts from a fresh state, so rows do not depend on each other and can be added in
    // any order.
    ASSERT_TRUE(player("reset").succeeded);
    ASSERT_TRUE(player("launch").succeeded);
    std::istringstream from(c.from);
    for (std::string command; from >> command;) ASSERT_TRUE(player(command).succeeded);
    ok(c.script);
    std::map<std::string, std::string> r = record();
    EXPECT_EQ(r[c.field], c.expected);
    // Checks the other fields as well, which must still agree with the file.
    EXPECT_EQ(r, expectedRecord());
  }
}

// Feeds the scripts a handwritten file whose values hold characters that are special both to the
// shell and to the record syntax.
TEST_F(PlayerScriptsTest, NamesWithQuotesAndBackslashesAreEscaped) {
  fs::create_directories(state_.parent_path());
  writeFile(state_,
            "running true\nstate paused\ncurrent 2\n"
            "track.1.id 7\ntrack.1.name plain\ntrack.1.artist a\n"
            "track.2.id id \"2\"\ntrack.2.name Say \"Hi\" \\ \\\\n done\\\n"
            "track.2.artist  two  spaces, caf\xC3\xA9 \n");
  std::string out = ok("GetState.scpt");
  // Looks at the raw output, so that the escaping is checked without relying on parseTextRecord():
  // each quote and each backslash gets a backslash before it.
  EXPECT_NE(out.find(R"(trackName:"Say \"Hi\" \\ \\\\n done\\")"), std::string::npos) << out;
  std::map<std::string, std::string> r = record();
  EXPECT_EQ(r["trackID"], "id \"2\"");
  EXPECT_EQ(r["trackName"], "Say \"Hi\" \\ \\\\n done\\");
  EXPECT_EQ(r["trackArtist"], " two  spaces, caf\xC3\xA9 ");
  EXPECT_EQ(r["state"], "kPSp");
  EXPECT_EQ(r["isLoved"], "false");
  // Seven fields and no more: the quotes inside the values have not broken the record into extra
  // ones.
  EXPECT_EQ(r.size(), 7u);
}

TEST_F(PlayerScriptsTest, ArtworkIsTheCurrentTracksJpegFile) {
  ok("Launch.scpt");
  for (int n = 1; n <= 2; ++n) {
    std::string out = ok("GetArtwork.scpt");
    std::optional<std::string> bytes = parseJpegData(out);
    ASSERT_TRUE(bytes) << out.substr(0, 40);
    EXPECT_EQ(*bytes,
              testimg::readFile(folder_ / ("Player/Artwork/track-" + std::to_string(n) + ".jpg")));
    // After the second round the player is on track 3, the one whose artwork is broken below.
    ok("NextTrack.scpt");
  }

  // A track whose artwork file is missing fails like a track without artwork.
  std::string file = testimg::readFile(state_);
  size_t at = file.find("track.3.artwork ");
  ASSERT_NE(at, std::string::npos);
  // "track.3.artwork " is 16 characters long, so the text goes in right before the value and the
  // path leads nowhere.
  file.insert(at + 16, "no-such-");
  writeFile(state_, file);
  ScriptRun missing = run("GetArtwork.scpt");
  EXPECT_FALSE(missing.succeeded);
  EXPECT_EQ(missing.errorNumber, -1728) << missing.errorLine;
  EXPECT_TRUE(missing.output.empty());
}

TEST_F(PlayerScriptsTest, EveryScriptButLaunchFailsWhileNotRunning) {
  for (int round = 0; round < 2; ++round) {
    // Round 0: no state file yet; round 1: the player was launched and quit.
    for (const char* path : kAllScripts) {
      // The list holds paths relative to the player's folder, while run() and the error text need
      // the bare file name.
      const std::string name = fs::path(path).filename().string();
      if (name == "Launch.scpt") continue;
      ScriptRun r = run(name);
      EXPECT_FALSE(r.succeeded) << name;
      EXPECT_EQ(r.errorNumber, -600) << name << ": " << r.errorLine;
      // The whole line is compared, including the name of the script that failed, so each script
      // must report under its own name.
      EXPECT_EQ(r.errorLine, name +
                                 ": execution error: Music got an error: Application isn't "
                                 "running. (-600)");
      EXPECT_TRUE(r.output.empty()) << name;
    }
    EXPECT_EQ(player("is-running").output, "false");
    // Launching and quitting here leaves behind the state file that the next round needs.
    ok("Launch.scpt");
    EXPECT_EQ(player("is-running").output, "true");
    EXPECT_TRUE(player("quit").succeeded);
  }
  EXPECT_TRUE(player("quit").succeeded) << "quitting a player that does not run";
}

TEST_F(PlayerScriptsTest, ParallelRunsLoseNoUpdate) {
  ok("Launch.scpt");
  // Starting from 0 leaves room for the steps below: 9 * 10 = 90 stays under the limit of 100,
  // which would otherwise hide a lost step.
  for (int i = 0; i < 5; ++i) ok("VolumeDown.scpt");
  ASSERT_EQ(stateFile()["volume"], "0");

  // 9 volume steps, 10 toggles (an even number) and 6 skips, all at once.
  std::vector<std::string> scripts;
  for (int i = 0; i < 9; ++i) scripts.push_back("VolumeUp.scpt");
  for (int i = 0; i < 10; ++i) scripts.push_back("ShufflingToggle.scpt");
  for (int i = 0; i < 6; ++i) scripts.push_back("NextTrack.scpt");
  for (int i = 0; i < 4; ++i) scripts.push_back("GetState.scpt");
  // All children are started before any is waited for, so that their reads and writes of the state
  // file overlap.
  std::vector<Child> children;
  for (const std::string& s : scripts) {
    children.push_back(spawnChild({(folder_ / "Player/Scripts" / s).string()}, folder_, logs_));
  }
  for (size_t i = 0; i < children.size(); ++i) {
    ScriptRun r = finishRun(children[i]);
    EXPECT_TRUE(r.succeeded) << scripts[i] << ": " << r.errorLine;
    // A reader that runs among the writers must still get a whole record, never part of one.
    if (scripts[i] == "GetState.scpt") {
      EXPECT_TRUE(parseTextRecord(r.output)) << r.output;
    }
  }
  std::map<std::string, std::string> f = stateFile();
  EXPECT_EQ(f["volume"], "90");
  // Ten toggles from false end at false; a single lost one would leave true.
  EXPECT_EQ(f["shuffle"], "false");
  EXPECT_EQ(f["current"], "2");  // 1 + 6, around five tracks
  EXPECT_EQ(f.size(), 6u + 5 * 5) << "six settings and five tracks of five fields";
  EXPECT_EQ(record(), expectedRecord());

  // Ten more steps from 0 reach exactly 100.
  for (int i = 0; i < 9; ++i) ok("VolumeDown.scpt");
  children.clear();
  for (int i = 0; i < 10; ++i) {
    children.push_back(spawnChild({(folder_ / "Player/Scripts/VolumeUp.scpt").string()}, folder_, logs_));
  }
  for (const Child& child : children) EXPECT_TRUE(finishRun(child).succeeded);
  EXPECT_EQ(stateFile()["volume"], "100");
}

TEST_F(PlayerScriptsTest, KilledRunsLeaveAWholeStateFile) {
  ok("Launch.scpt");
  for (int round = 0; round < 20; ++round) {
    std::vector<Child> children;
    for (int i = 0; i < 6; ++i) {
      const char* script = i % 2 ? "VolumeUp.scpt" : "NextTrack.scpt";
      children.push_back(spawnChild({(folder_ / "Player/Scripts" / script).string()}, folder_, logs_));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 10)));
    for (const Child& child : children) killGroup(child);
    std::map<std::string, std::string> f = stateFile();
    ASSERT_EQ(f.size(), 6u + 5 * 5) << "round " << round << ":\n" << testimg::readFile(state_);
    int volume = std::atoi(f["volume"].c_str());
    EXPECT_TRUE(volume % 10 == 0 && volume >= 50 && volume <= 100) << f["volume"];
    EXPECT_EQ(f["running"], "true");
  }
  // A left-over half-written file does not disturb later runs.
  writeFile(state_.string() + ".new", "running fal");
  ok("VolumeDown.scpt");
  EXPECT_EQ(record(), expectedRecord());
}

// With APPLEMUSIC_SIM_STATE unset the state lives in a private directory of
// the user: under XDG_RUNTIME_DIR, else under the temporary directory, and
// never in a directory someone else could have planted.
TEST_F(PlayerScriptsTest, DefaultStateLocationIsPrivate) {
  // SetUp() has set this variable, and while it is set the default locations are not used.
  unsetenv("APPLEMUSIC_SIM_STATE");
  fs::path runtime = temp_ / "runtime", tmp = temp_ / "tmp";
  fs::create_directories(runtime);
  fs::create_directories(tmp);
  std::optional<std::string> oldRuntime, oldTmp;
  if (const char* v = getenv("XDG_RUNTIME_DIR")) oldRuntime = v;
  if (const char* v = getenv("TMPDIR")) oldTmp = v;
  // Points the fallback location into the test's own directory, so that the real temporary
  // directory is left alone.
  setenv("TMPDIR", tmp.c_str(), 1);

  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  ok("Launch.scpt");
  EXPECT_TRUE(fs::is_regular_file(runtime / "applemusic-sim/state"));
  EXPECT_EQ(fs::status(runtime / "applemusic-sim").permissions(), fs::perms::owner_all);
  // Looks at the group and other bits alone; what the owner may do is left open.
  EXPECT_EQ(fs::status(runtime / "applemusic-sim/state").permissions() &
                (fs::perms::group_all | fs::perms::others_all),
            fs::perms::none);

  unsetenv("XDG_RUNTIME_DIR");
  fs::path own = tmp / ("applemusic-sim-" + std::to_string(getuid()));
  // Has to run before the launch below: failing as "not running" shows that the state launched
  // under the runtime directory is no longer seen.
  ScriptRun notYet = run("GetState.scpt");
  EXPECT_EQ(notYet.errorNumber, -600) << "a new state, not the runtime one";
  ok("Launch.scpt");
  EXPECT_TRUE(fs::is_regular_file(own / "state"));
  EXPECT_EQ(fs::status(own).permissions(), fs::perms::owner_all);

  // A symbolic link, or a directory others may write to, is refused and
  // left untouched.
  fs::remove_all(own);
  fs::path elsewhere = temp_ / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, own);
  ScriptRun linked = run("Launch.scpt");
  EXPECT_FALSE(linked.succeeded);
  EXPECT_NE(linked.errorNumber, 0) << linked.errorLine;
  // Nothing may have been written through the link either.
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link itself and not the directory it points to.
  fs::remove(own);
  fs::create_directory(own);
  fs::permissions(own, fs::perms::all);
  ScriptRun open = run("Launch.scpt");
  EXPECT_FALSE(open.succeeded);
  EXPECT_NE(open.errorNumber, 0) << open.errorLine;
  EXPECT_TRUE(fs::is_empty(own));

  // A directory of another user (only root can make one here): refused as
  // the state directory, passed over as XDG_RUNTIME_DIR.
  if (getuid() == 0) {
    // The mode is made right again first, so that the owner is the only reason left for a refusal.
    fs::permissions(own, fs::perms::owner_all);
    ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    ScriptRun foreign = run("Launch.scpt");
    EXPECT_FALSE(foreign.succeeded);
    EXPECT_NE(foreign.errorNumber, 0) << foreign.errorLine;
    EXPECT_TRUE(fs::is_empty(own));
    // Cleared away so that the launch below has to create it anew, after passing over the runtime
    // directory.
    fs::remove(own);
    fs::path theirs = temp_ / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    setenv("XDG_RUNTIME_DIR", theirs.c_str(), 1);
    ok("Launch.scpt");
    EXPECT_TRUE(fs::is_regular_file(own / "state"));
    EXPECT_TRUE(fs::is_empty(theirs));
  }

  if (oldRuntime) setenv("XDG_RUNTIME_DIR", oldRuntime->c_str(), 1);
  // TMPDIR gets its earlier value back or is unset again, since an empty value would not be the
  // same as none.
  if (oldTmp) {
    setenv("TMPDIR", oldTmp->c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
}

TEST_F(PlayerScriptsTest, DamagedStateFileFallsBackToDefaults) {
  fs::create_directories(state_.parent_path());
  // Each line breaks a rule: an unknown state, a volume in hex, a current track that does not
  // exist, a shuffle value other than true or false, and keys holding shell commands. The last
  // line has no newline at its end and must be read all the same.
  writeFile(state_,
            "running true\nstate dancing\nvolume 0x50\ncurrent 9\nshuffle yes\n"
            "track.01.id 1\ntrack.1.id$(touch pwned) 2\n`touch pwned`\ntrack.1.name\n"
            "track.1.id 7");
  std::map<std::string, std::string> r = record();
  EXPECT_EQ(r["trackID"], "7");
  EXPECT_EQ(r["trackName"], "");
  EXPECT_EQ(r["state"], "kPSS");
  EXPECT_EQ(r["isShuffling"], "false");
  // A press makes the player write its state back, so the values it fell back to can be read from
  // the file: 50 for the unreadable volume, plus one step, is 60.
  ok("VolumeUp.scpt");
  std::map<std::string, std::string> f = stateFile();
  EXPECT_EQ(f["volume"], "60");
  EXPECT_EQ(f["current"], "1");
  // The scripts run with this folder as working directory, so a command hidden in a key would have
  // created the file here.
  EXPECT_FALSE(fs::exists(folder_ / "pwned"));

  // A file without any track gets the default playlist.
  writeFile(state_, "running true\nvolume 050\n");
  r = record();
  EXPECT_EQ(r["trackID"], "1001");
  ok("VolumeUp.scpt");
  // Read as octal, 050 would be 40 and one step would give 50.
  EXPECT_EQ(stateFile()["volume"], "60") << "050 is fifty, not octal";
}

// The plugin itself, through its own script runner and result reader, on
// the shipped scripts: what it holds follows the player's file, and its
// artwork is the current track's picture.
TEST_F(PlayerScriptsTest, ThePluginFollowsThePlayerThroughItsOwnRunner) {
  platform::ProcessLimits limits;
  limits.timeLimit = kScriptTimeLimit;
  // The runner starts from the Player folder, since the scripts lie in its Scripts subfolder,
  // whereas the files object below gets the plugin folder itself.
  ProcessScriptRunner runner((folder_ / "Player").string(), limits);
  FolderFiles files(folder_.string(), platform::kMaxImageFileBytes);
  PluginHarness h(&runner, &files);
  h.appear("com.tarvix.applemusic.play", "p");
  h.plugin.keyDownForAction("com.tarvix.applemusic.play", "p", Json::object(), "device");
  EXPECT_EQ(player("is-running").output, "true") << "a key press while not running launches";
  h.launchMusic();
  h.takeCommands();

  // Reads the state file afresh on each call and compares every field the plugin holds with it, so
  // the checks need no fixed values.
  auto expectPluginMatchesFile = [&](const char* when) {
    SCOPED_TRACE(when);
    std::map<std::string, std::string> f = stateFile();
    const std::string track = "track." + f["current"] + ".";
    EXPECT_EQ(h.plugin.trackID(), f[track + "id"]);
    EXPECT_EQ(h.plugin.trackName(), f[track + "name"]);
    EXPECT_EQ(h.plugin.trackArtist(), f[track + "artist"]);
    EXPECT_EQ(h.plugin.isCurrentTrackLove(), f[track + "loved"] == "true");
    EXPECT_EQ(h.plugin.isAppleMusicShuffling(), f["shuffle"] == "true");
    // The plugin knows only playing or not, so paused and stopped both have to give 0.
    EXPECT_EQ(h.plugin.appleMusicState(), f["state"] == "playing" ? 1 : 0);
    // The artwork path in the state file is relative to the plugin folder.
    EXPECT_EQ(h.plugin.currentArtworkBase64(),
              encodedImageFromFile((folder_ / f[track + "artwork"]).string()));
  };
  h.plugin.refresh();
  expectPluginMatchesFile("after the launch");

  h.plugin.keyDownForAction("com.tarvix.applemusic.play", "p", Json::object(), "device");
  h.plugin.keyDownForAction("com.tarvix.applemusic.next", "n", Json::object(), "device");
  h.plugin.keyDownForAction("com.tarvix.applemusic.love", "l", Json::object(), "device");
  h.plugin.keyDownForAction("com.tarvix.applemusic.shuffle", "s", Json::object(), "device");
  // Throws away the commands sent so far, so that those examined at the end come from the poll.
  h.takeCommands();
  h.timers.advance(std::chrono::seconds(2));  // the next poll
  expectPluginMatchesFile("after play, next, love and shuffle");
  EXPECT_EQ(h.plugin.appleMusicState(), 1);
  EXPECT_EQ(h.plugin.trackID(), "1002");
  // The poll redrew the play key with the artwork the plugin fetched.
  std::vector<Json> commands = h.takeCommands();
  ASSERT_FALSE(commands.empty());
  EXPECT_EQ(commands.back(), PluginHarness::setImage("p", h.plugin.currentArtworkBase64(), 1));
}

}  // namespace
