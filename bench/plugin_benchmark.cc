// The plugin process's own figures: start-up (also against the floor of a
// static C program that only registers), events read per second (against a
// Node plugin doing the same), memory, CPU per poll, key answer, and how a
// poll's cost grows with the keys shown. Drives the real
// binary in a copy of a real plugin folder, with the folder's simulated
// player, against a loopback host of its own, and prints one table: each
// figure (a median unless it says otherwise), its goal and whether it is
// met. The image benchmark's rows end the table when its path is given.
//
//   plugin_benchmark PLUGIN_FOLDER [--image-benchmark PATH] [--node-peer PATH] [--smoke]
//                    [--polls N] [--events N] [--reading] [--startup [RUNS] [EXE]]
//                    [--mpris]
//
// --node-peer names the Node plugin (bench/node_peer/peer.mjs) that the
// rate of reading events is set against; without it, or without node on
// PATH, that row says so. --events sets how many keyUp events a reading run
// writes (200,000 by default); --reading takes only the start-up and
// reading rows, with fewer runs, e.g. for a profiler to watch (with
// PLUGIN_WRAPPER, see tests/plugin_process.h, and no --node-peer).
// --startup takes only the start-up rows, RUNS times each (60 by default);
// with EXE (another build of the plugin, a packaged one, say) it also times
// EXE in a copy of the same folder, in turn with the folder's own, and sets
// the two against each other.
// --mpris takes only the rows against real mpv on a private bus.
// --smoke runs every loop only a few times, to show that the benchmark
// works; its figures mean little, and are printed without their goals.
// --polls sets how many polls the seven-key session runs (10,000 by
// default), e.g. for a profiler to watch. Every wait is bounded: a plugin
// that stops answering ends the run with status 1.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>
#include <systemd/sd-bus.h>

#include <boost/asio/io_context.hpp>
#include <map>

#include "mpv_player.h"
#include "json/json.h"
#include "system/process.h"
#include "io/sound_server.h"
#include "plugin_process.h"
#include "private_bus.h"
#include "private_sound_server.h"
#include "process_memory.h"
#include "raw_host.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using platform::Json;
using namespace std::chrono_literals;

struct BenchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double microsecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// ---- Readings of a running process from /proc.

// CPU time of all the process's threads (not of its children), in ns.
uint64_t cpuNanoseconds(pid_t pid) {
  uint64_t total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    uint64_t ns = 0;
    if (in >> ns) total += ns;
  }
  return total;
}

// A "Name: value kB" line of /proc/PID/status, in KiB.
long statusKiB(pid_t pid, const std::string& name) {
  return static_cast<long>(processStatusBytes(name, std::to_string(pid)) / 1024);
}

// Minor page faults of the whole process, its children not included.
uint64_t minorFaults(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(in, text);
  // Fields after the command name, which ends at the last ')': state is
  // field 3, minflt field 10.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 10 && fields >> field; ++i) {
  }
  return std::strtoull(field.c_str(), nullptr, 10);
}

// ---- What the system alone takes for a script run: a child started with
// vfork and exec, two pipes for its outputs, a process descriptor for its
// exit, and the child reaped, in a bare loop of this process. Returns the
// CPU time of this process per run, in µs.

double cpuMicroseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto us = [](const timeval& t) { return double(t.tv_sec) * 1e6 + double(t.tv_usec); };
  return us(usage.ru_utime) + us(usage.ru_stime);
}

double spawnFloorMicroseconds(int runs) {
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  const double start = cpuMicroseconds();
  for (int i = 0; i < runs; ++i) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw BenchError("pipe2 failed");
    const pid_t pid = vfork();
    if (pid == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      execve(argv[0], argv, environ);
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    const int exitFd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {exitFd, POLLIN, 0}};
    char buffer[256];
    for (int open = 3; open > 0;) {
      if (poll(fds, 3, 5000) <= 0) break;
      for (pollfd& f : fds) {
        if (f.fd < 0 || f.revents == 0) continue;
        if (f.fd == exitFd || read(f.fd, buffer, sizeof buffer) <= 0) {
          f.fd = -1;
          --open;
        }
      }
    }
    close(out[0]);
    close(err[0]);
    close(exitFd);
    int status;
    waitpid(pid, &status, 0);
  }
  return (cpuMicroseconds() - start) / runs;
}

// The same run through the plugin's own script runner.
double runnerMicroseconds(int runs) {
  const double start = cpuMicroseconds();
  for (int i = 0; i < runs; ++i) platform::runProcess({"/bin/true"}, "/", {});
  return (cpuMicroseconds() - start) / runs;
}

// ---- The plugin folder, copied so that its scripts and its player's state
// belong to this run only.

inline constexpr const char* kSimulatedPlayerSetting = R"({"mode": "scripts", "folder": "Player"})";

class FolderCopy {
 public:
  // `executable`, when given, takes the place of the folder's own.
  explicit FolderCopy(const std::string& source, const std::string& executable = "")
      : temp_(fs::path(source).filename().string(), source + "/bin/applemusic-plugin") {
    if (temp_.folder().empty()) throw BenchError("cannot make a temporary directory");
    fs::copy(source, temp_.folder(), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    if (!executable.empty()) {
      std::error_code failed;
      fs::copy_file(executable, binary(), fs::copy_options::overwrite_existing, failed);
      if (failed) throw BenchError("cannot copy " + executable + ": " + failed.message());
    }
    // The simulated player's scripts, selected as the demo selects them.
    std::ofstream(folder() + "/player.json", std::ios::trunc) << kSimulatedPlayerSetting;
  }
  const std::string& root() const { return temp_.root(); }
  const std::string& folder() const { return temp_.folder(); }
  const std::string& binary() const { return temp_.binaryPath(); }

  void writeScript(const std::string& name, const std::string& text) const {
    fs::create_directories(folder() + "/Scripts");
    const std::string path = folder() + "/Scripts/" + name + ".scpt";
    std::ofstream(path, std::ios::trunc) << text;
    fs::permissions(path, fs::perms(0755));
  }
  // Runs a command of the simulated player (launch, play, ...).
  void player(const std::string& command) const {
    platform::ProcessRun run =
        platform::runProcess({"/bin/sh", folder() + "/Player/player.sh", command}, folder(), {});
    if (run.ending != platform::ProcessRun::Ending::kExited || run.exitStatus != 0)
      throw BenchError("player " + command + " failed: " + run.standardError);
  }

 private:
  TempPluginFolder temp_;
};

// ---- One plugin process connected to a loopback host of its own.

constexpr const char* kPlay = "com.tarvix.applemusic.play";

// The seven kinds of keys, in the order they are shown, and the commands a
// redraw sends for each while the player plays.
struct KeyKind {
  const char* action;
  const char* volume;  // the volume key's direction, else null
  int framesPerRedraw;
};
constexpr KeyKind kKinds[] = {
    {kPlay, nullptr, 2},
    {"com.tarvix.applemusic.shuffle", nullptr, 1},
    {"com.tarvix.applemusic.love", nullptr, 1},
    {"com.tarvix.applemusic.next", nullptr, 0},
    {"com.tarvix.applemusic.previous", nullptr, 0},
    {"com.tarvix.applemusic.volume", "up", 0},
    {"com.tarvix.applemusic.volume", "down", 0},
};

// A program started the way the host starts a plugin: `program` with
// `leading` before the plugin's command line.
struct Peer {
  std::string program;
  std::vector<std::string> leading;
};

class Session {
 public:
  explicit Session(const std::string& binary) : Session(Peer{binary, {}}) {}
  explicit Session(const Peer& peer) {
    std::vector<std::string> args = peer.leading;
    for (const char* a : {"-port", "", "-pluginUUID", "BENCH", "-registerEvent", "registerPlugin",
                          "-info"})
      args.emplace_back(a);
    args[peer.leading.size() + 1] = std::to_string(host_.port());
    args.emplace_back(R"({"application":{"version":"1.0","platform":)"
                      R"("linux","language":"en"},"devices":[]})");
    const Clock::time_point start = Clock::now();
    plugin_.emplace(std::move(args), peer.program);
    if (!plugin_->started() || !host_.accept(5s)) throw BenchError("the plugin did not connect");
    std::optional<std::string> request = host_.readRequest(5s);
    if (!request || !host_.write(RawHost::handshakeResponse(*request)))
      throw BenchError("no opening handshake");
    frame();  // the registration
    startupMicroseconds_ = microsecondsSince(start);
  }
  ~Session() {
    // Closing makes the plugin exit; PluginProcess kills it if it does not.
    // The FIN after the close frame spares the plugin its wait for the host
    // to end TCP, and lets the floor, which reads to the end, go at once.
    host_.write(buildCloseFrame(1000), 1s);
    host_.shutdownTcp();
    plugin_->waitForExit(5s);
  }

  pid_t pid() const { return plugin_->pid(); }
  double startupMicroseconds() const { return startupMicroseconds_; }

  void send(const Json& event) {
    if (!host_.write(buildFrame(kOpText, event.dump()), 10s)) throw BenchError("send failed");
  }
  // Writes `frames` at once and waits for the first frame back that holds
  // `answer`; returns the time from the start of the write, in µs.
  double writeUntilAnswer(std::string_view frames, std::string_view answer) {
    const Clock::time_point start = Clock::now();
    if (!host_.write(frames, 60s)) throw BenchError("send failed");
    while (frame(60s).find(answer) == std::string::npos) {
    }
    return microsecondsSince(start);
  }
  std::string frame(std::chrono::milliseconds timeout = 10s) {
    std::optional<RawHost::Frame> f = host_.readFrame(timeout);
    if (!f || f->opcode != kOpBinary) {
      throw BenchError("the plugin stopped answering:\n" + plugin_->stderrText());
    }
    return std::move(f->payload);
  }
  // Frames until none has come for `quiet`.
  std::vector<std::string> drain(std::chrono::milliseconds quiet = 300ms) {
    std::vector<std::string> frames;
    while (std::optional<RawHost::Frame> f = host_.readFrame(quiet)) frames.push_back(f->payload);
    return frames;
  }

  // Makes the first `count` keys of the seven kinds in turn (contexts
  // "key-0", ...) the ones shown, by showing or hiding keys; returns the
  // frames a redraw sends for them while the player plays.
  int showKeys(int count) {
    for (; shown_ < count; ++shown_) {
      const KeyKind& kind = kKinds[shown_ % 7];
      Json settings = Json::object();
      if (kind.volume) settings["currentSelectedID"] = kind.volume;
      send({{"event", "willAppear"},
            {"action", kind.action},
            {"context", "key-" + std::to_string(shown_)},
            {"device", "DECK"},
            {"payload",
             {{"settings", settings},
              {"coordinates", {{"column", shown_ % 8}, {"row", shown_ / 8}}}}}});
    }
    for (; shown_ > count; --shown_) {
      send({{"event", "willDisappear"},
            {"action", kKinds[(shown_ - 1) % 7].action},
            {"context", "key-" + std::to_string(shown_ - 1)},
            {"device", "DECK"},
            {"payload", {{"settings", Json::object()}}}});
    }
    drain();
    int frames = 0;
    for (int i = 0; i < count; ++i) frames += kKinds[i % 7].framesPerRedraw;
    return frames;
  }
  // Music's launch: every launch event makes the plugin poll the player.
  void launchEvent() {
    send({{"event", "applicationDidLaunch"}, {"payload", {{"application", "com.apple.Music"}}}});
  }
  void terminateEvent() {
    send({{"event", "applicationDidTerminate"}, {"payload", {{"application", "com.apple.Music"}}}});
  }
  void keyDown(const std::string& action, const std::string& context) {
    send({{"event", "keyDown"},
          {"action", action},
          {"context", context},
          {"device", "DECK"},
          {"payload", {{"settings", Json::object()}, {"isInMultiAction", false}}}});
  }

  // Polls asked for by launch events, `framesPerPoll` frames each; returns
  // the plugin's CPU time per poll, in µs. Timer ticks that came in between
  // sent frames of their own, and count as polls too.
  double cpuPerPoll(int polls, int framesPerPoll) {
    const uint64_t before = cpuNanoseconds(pid());
    for (int i = 0; i < polls; ++i) {
      launchEvent();
      for (int f = 0; f < framesPerPoll; ++f) frame();
    }
    const size_t extra = framesPerPoll > 0 ? drain(50ms).size() / framesPerPoll : 0;
    return double(cpuNanoseconds(pid()) - before) / 1e3 / double(polls + extra);
  }

 private:
  RawHost host_;
  std::optional<PluginProcess> plugin_;
  double startupMicroseconds_ = 0;
  int shown_ = 0;
};

// ---- The table.

struct Row {
  std::string figure, value, goal, met;
};

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// A smoke run's loops are too short for a verdict: it prints each figure
// alone, without its goal or a "met" column, under a line that says so.
void printTable(const std::vector<Row>& rows, bool smoke) {
  size_t width[3] = {6, 5, 4};
  for (const Row& r : rows) {
    width[0] = std::max(width[0], r.figure.size());
    width[1] = std::max(width[1], r.value.size());
    width[2] = std::max(width[2], r.goal.size());
  }
  if (smoke) {
    std::printf("Smoke run: each loop ran a few times only; the figures are not judged.\n");
    std::printf("%-*s  %*s\n", int(width[0]), "figure", int(width[1]), "value");
    for (const Row& r : rows)
      std::printf("%-*s  %*s\n", int(width[0]), r.figure.c_str(), int(width[1]), r.value.c_str());
    return;
  }
  auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                  const std::string& d) {
    std::printf("%-*s  %*s  %-*s  %s\n", int(width[0]), a.c_str(), int(width[1]), b.c_str(),
                int(width[2]), c.c_str(), d.c_str());
  };
  line("figure", "value", "goal", "met");
  for (const Row& r : rows) line(r.figure, r.value, r.goal, r.met);
}

const char* yesNo(bool met) { return met ? "yes" : "no"; }

struct Options {
  std::string folder;
  std::string imageBenchmark;
  std::string nodePeer;  // the Node plugin's script, bench/node_peer/peer.mjs
  bool smoke = false;
  int polls = 0;    // 0: the default for the mode
  int events = -1;  // keyUp events of a reading run; -1: the default for the mode
  bool reading = false;
  int startupRuns = 0;  // --startup: only the start-up rows, this many runs
  std::string startupAgainst;  // --startup EXE: the executable set against the folder's
  bool mprisOnly = false;  // --mpris: only the rows against real mpv
};

// The program on PATH named `name`, or "" when there is none.
std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// Reading events: the host writes a run of keyUp events at once, then a
// volume key's willAppear, whose setSettings answer ends the run. The
// plugin and a Node plugin on the ws library doing the same work take
// turns, each run in a fresh process.
void eventRateRows(const Options& options, const FolderCopy& copy, std::vector<Row>& rows) {
  const int events = options.events >= 0 ? options.events : options.smoke ? 2'000 : 200'000;
  const std::string keyUp = Json{{"event", "keyUp"},
                                 {"action", "com.tarvix.applemusic.next"},
                                 {"context", "key-3"},
                                 {"device", "DECK"},
                                 {"payload", {{"settings", Json::object()}}}}
                                .dump();
  const std::string oneFrame = buildFrame(kOpText, keyUp);
  std::string frames;
  frames.reserve(oneFrame.size() * events + 256);
  for (int i = 0; i < events; ++i) frames += oneFrame;
  frames += buildFrame(kOpText, Json{{"event", "willAppear"},
                                     {"action", "com.tarvix.applemusic.volume"},
                                     {"context", "key-v"},
                                     {"device", "DECK"},
                                     {"payload", {{"settings", Json::object()}}}}
                                    .dump());

  const std::string node = onPath("node");
  const bool withNode = !node.empty() && !options.nodePeer.empty();
  std::vector<double> plugin, peer;
  for (int round = 0; round < (options.smoke ? 1 : options.reading ? 3 : 7); ++round) {
    {
      Session s(copy.binary());
      plugin.push_back(events / s.writeUntilAnswer(frames, "\"setSettings\"") * 1e6);
    }
    if (withNode) {
      Session s(Peer{node, {options.nodePeer}});
      peer.push_back(events / s.writeUntilAnswer(frames, "\"setSettings\"") * 1e6);
    }
  }
  const double rate = median(plugin);
  const std::string label = "events read and dispatched per second (" +
                            std::to_string(keyUp.size()) + "-byte keyUp)";
  rows.push_back({label, format("%.0f k/s", rate / 1e3), "-", "-"});
  if (!withNode) {
    rows.push_back({"  against a Node 20 + ws plugin", "no node", ">= 2x",
                    node.empty() ? "- (node is not on PATH)" : "- (no --node-peer given)"});
    return;
  }
  const double peerRate = median(peer);
  rows.push_back({"  against a Node + ws plugin (" + format("%.0f k/s", peerRate / 1e3) + ")",
                  format("%.2fx", rate / peerRate), ">= 2x", yesNo(rate >= 2 * peerRate)});
}

void run(const Options& options, std::vector<Row>& rows) {
  const bool smoke = options.smoke;
  FolderCopy copy(options.folder);
  setenv("APPLEMUSIC_SIM_STATE", (copy.root() + "/player-state").c_str(), 1);
  copy.player("reset");
  copy.player("launch");
  copy.player("play");

  // Start-up: process start to the registration frame, the plugin's and,
  // taken in turn with it, the floor's: a static C program that does no
  // more than connect, shake hands and register. The same program linked
  // against the shared C library, as the plugin is, shows what the dynamic
  // loader alone adds.
  {
    std::vector<double> times, floor, dynamicFloor;
    const int runs = options.startupRuns > 0 ? options.startupRuns
                     : smoke                 ? 3
                     : options.reading       ? 10
                                             : 30;
    std::optional<FolderCopy> other;
    std::vector<double> otherTimes;
    if (!options.startupAgainst.empty()) other.emplace(options.folder, options.startupAgainst);
    for (int i = 0; i < runs; ++i) {
      times.push_back(Session(copy.binary()).startupMicroseconds());
      if (other) otherTimes.push_back(Session(other->binary()).startupMicroseconds());
      floor.push_back(Session(Peer{STARTUP_FLOOR_BINARY, {}}).startupMicroseconds());
      dynamicFloor.push_back(Session(Peer{STARTUP_FLOOR_DYNAMIC_BINARY, {}}).startupMicroseconds());
    }
    const double ms = median(times) / 1e3;
    const double floorMs = median(floor) / 1e3;
    const double dynamicMs = median(dynamicFloor) / 1e3;
    rows.push_back({"start-up: process start to registration", format("%.2f ms", ms), "< 5 ms",
                    yesNo(ms < 5)});
    rows.push_back({"start-up against the floor (static C, " + format("%.2f ms", floorMs) + ")",
                    format("%.2fx", ms / floorMs), "<= 1.15x", yesNo(ms <= 1.15 * floorMs)});
    rows.push_back({"  reference: the floor on the shared C library (" + format("%.2f ms", dynamicMs) +
                        "), against the static",
                    format("%.2fx", dynamicMs / floorMs), "-", "-"});
    rows.push_back({"  the plugin against the floor on the shared C library", format("%.2fx", ms / dynamicMs),
                    "-", "-"});
    if (other) {
      const double otherMs = median(otherTimes) / 1e3;
      rows.push_back({"start-up of " + options.startupAgainst, format("%.2f ms", otherMs), "-", "-"});
      rows.push_back({"  against the folder's own (" + format("%.2f ms", ms) + ")",
                      format("%.2fx", otherMs / ms), "<= 1.2x", yesNo(otherMs <= 1.2 * ms)});
    }
  }
  if (options.startupRuns > 0) return;

  eventRateRows(options, copy, rows);
  if (options.reading) return;

  // Seven keys, the player playing, artwork held: memory, then CPU per poll.
  {
    Session s(copy.binary());
    const int framesPerPoll = s.showKeys(7);
    s.launchEvent();
    std::vector<std::string> frames = s.drain();
    const bool artwork = std::any_of(frames.begin(), frames.end(), [](const std::string& f) {
      return f.find("data:image/png;base64,") != std::string::npos;
    });
    if (!artwork) throw BenchError("the play key got no artwork");
    const long rssStart = statusKiB(s.pid(), "VmRSS");

    const int batches = 10;
    const int perBatch = options.polls > 0 ? std::max(1, options.polls / batches) : smoke ? 10 : 1000;
    std::vector<double> perPoll;
    long rssAfterFirstBatch = 0;
    const uint64_t faultsBefore = minorFaults(s.pid());
    for (int b = 0; b < batches; ++b) {
      perPoll.push_back(s.cpuPerPoll(perBatch, framesPerPoll));
      if (b == 0) rssAfterFirstBatch = statusKiB(s.pid(), "VmRSS");
    }
    const double faults = double(minorFaults(s.pid()) - faultsBefore) / (batches * perBatch);
    const long rssEnd = statusKiB(s.pid(), "VmRSS");
    const long hwm = statusKiB(s.pid(), "VmHWM");
    const int polls = batches * perBatch;

    rows.push_back({"resident set: 7 keys, playing, artwork held", format("%.2f MiB", rssStart / 1024.0),
                    "<= 6 MiB", yesNo(rssStart <= 6 * 1024)});
    rows.push_back({"resident set after " + std::to_string(polls) + " polls (peak " +
                        format("%.2f MiB", hwm / 1024.0) + ")",
                    format("%+.0f KiB", double(rssEnd - rssStart)), "no growth",
                    yesNo(rssEnd <= rssStart)});
    rows.push_back({"  the same, after the first " + std::to_string(perBatch) + " polls",
                    format("%+.0f KiB", double(rssEnd - rssAfterFirstBatch)), "no growth",
                    yesNo(rssEnd <= rssAfterFirstBatch)});

    // Timer ticks alone: the plugin left to itself.
    std::vector<double> ticks;
    uint64_t last = 0;
    for (int t = 0; t <= (smoke ? 1 : 6); ++t) {
      for (int f = 0; f < framesPerPoll; ++f) s.frame(5s);
      const uint64_t now = cpuNanoseconds(s.pid());
      if (t > 0) ticks.push_back(double(now - last) / 1e3);
      last = now;
    }
    const double tickUs = median(ticks);
    rows.push_back({"plugin CPU per timer tick, 7 keys, artwork", format("%.0f us", tickUs),
                    "< 100 us", yesNo(tickUs < 100)});
    const double pollUs = median(perPoll);
    rows.push_back({"plugin CPU per poll asked by the host (x" + std::to_string(polls) + ")",
                    format("%.0f us", pollUs), "< 100 us", yesNo(pollUs < 100)});
    rows.push_back({"page faults of the plugin per poll (a fork copies)", format("%.2f", faults),
                    "~0 (spawn)", yesNo(faults < 1)});
  }

  // Key answer: keyDown to the first command back, with a script that does
  // nothing. The player is not running for the plugin, so every press runs
  // the launch script and redraws the one play key (two commands).
  {
    FolderCopy fixture(options.folder);
    fixture.writeScript("Launch", "#!/bin/sh\n");
    Session s(fixture.binary());
    s.showKeys(1);
    std::vector<double> answers;
    for (int i = 0; i < (smoke ? 5 : 300); ++i) {
      s.drain(0ms);  // a timer tick's redraw must not pass for the answer
      const Clock::time_point start = Clock::now();
      s.keyDown(kPlay, "key-0");
      s.frame();
      answers.push_back(microsecondsSince(start));
      s.frame();
    }
    const double ms = median(answers) / 1e3;
    rows.push_back({"key answer: keyDown to first command", format("%.2f ms", ms), "< 2 ms",
                    yesNo(ms < 2)});
  }

  // What a poll cannot go below: starting and reaping its script.
  {
    std::vector<double> floor, runner;
    for (int b = 0; b < (smoke ? 2 : 10); ++b) {
      floor.push_back(spawnFloorMicroseconds(smoke ? 20 : 200));
      runner.push_back(runnerMicroseconds(smoke ? 20 : 200));
    }
    rows.push_back({"reference: system alone, start + reap /bin/true, 2 pipes",
                    format("%.0f us", median(floor)), "-", "-"});
    rows.push_back({"reference: the plugin's script runner, /bin/true",
                    format("%.0f us", median(runner)), "-", "-"});
  }

  // Scaling: CPU per poll with 1, 32 and 128 keys of the seven kinds, in
  // one process, the three counts taken in turn round after round so that
  // the machine's drift falls on all three alike. Keys change while the
  // player is not running for the plugin, so that no key shown polls.
  {
    const int counts[] = {1, 32, 128};
    std::vector<double> perPoll[3];
    Session s(copy.binary());
    for (int round = 0; round < (smoke ? 1 : 8); ++round) {
      for (int c = 0; c < 3; ++c) {
        s.terminateEvent();
        const int framesPerPoll = s.showKeys(counts[c]);
        s.launchEvent();
        s.drain();
        perPoll[c].push_back(s.cpuPerPoll(smoke ? 3 : 40, framesPerPoll));
      }
    }
    double cost[3];
    for (int c = 0; c < 3; ++c) {
      cost[c] = median(perPoll[c]);
      rows.push_back({"plugin CPU per poll, " + std::to_string(counts[c]) + " keys",
                      format("%.0f us", cost[c]), "linear", "-"});
    }
    const double per32 = (cost[1] - cost[0]) / 31;
    const double per128 = (cost[2] - cost[1]) / 96;
    rows.push_back({"  per key added, 1 to 32 keys", format("%.2f us", per32), "-", "-"});
    rows.push_back({"  per key added, 32 to 128 keys", format("%.2f us", per128),
                    "within 1.25x of 1 to 32",
                    yesNo(per128 <= 1.25 * per32 && per128 >= per32 / 1.25)});
  }
}

// ---- MPRIS mode against real mpv on a private bus.

// Calls `member` on mpv's Player interface from a bus connection of the
// benchmark's own (no process), as another program would.
void callMpv(sd_bus* bus, const char* member) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int r = sd_bus_call_method(bus, "org.mpris.MediaPlayer2.mpv", "/org/mpris/MediaPlayer2",
                             "org.mpris.MediaPlayer2.Player", member, &error, &reply, "");
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  if (r < 0) throw BenchError(std::string("mpv did not take ") + member);
}

// The next frame that `want` accepts, parsed.
Json frameWhere(Session& s, const std::function<bool(const Json&)>& want) {
  for (;;) {
    Json f = platform::parseJson(s.frame(5s)).value_or(Json());
    if (want(f)) return f;
  }
}

bool playKeyState(const Json& f, int state) {
  return f["event"] == "setState" && f["context"] == "key-0" && f["payload"]["state"] == state;
}

// Processes the plugin started, from an strace log of clone/fork/vfork
// (threads not counted).
int processesStarted(const std::string& log) {
  std::ifstream in(log);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    bool spawn = line.find("vfork(") != std::string::npos || line.find("fork(") != std::string::npos ||
                 ((line.find("clone(") != std::string::npos ||
                   line.find("clone3(") != std::string::npos) &&
                  line.find("CLONE_THREAD") == std::string::npos);
    if (spawn && line.find("resumed>") == std::string::npos) ++n;
  }
  return n;
}

// The sound server's streams as a mixer sees them: a connection of the
// benchmark's own (libpulse on an io_context of its own), following every
// change, so a volume is read the moment the server reports it.
class StreamWatch {
 public:
  StreamWatch() {
    platform::SoundServer::Callbacks callbacks;
    callbacks.onReady = [this] { onReady(); };
    callbacks.onLost = [this](const std::string&) { lost_ = true; };
    server_ = platform::SoundServer::connect(io_, std::nullopt, std::move(callbacks));
    if (!server_ || !runUntil([&] { return listed_ || lost_; }, 5s) || !listed_) {
      throw BenchError("the benchmark cannot reach its sound server");
    }
  }
  // The loudest channel of process `pid`'s stream; -1 while it has none.
  long volumeOf(pid_t pid) const {
    for (const auto& [index, in] : inputs_) {
      if (in.pid == pid) return in.volume;
    }
    return -1;
  }
  bool waitForStream(pid_t pid, std::chrono::milliseconds timeout) {
    return runUntil([&] { return volumeOf(pid) >= 0; }, timeout);
  }
  size_t count() const { return inputs_.size(); }
  // Waits until the server holds `count` streams.
  bool waitForCount(size_t count, std::chrono::milliseconds timeout = 20s) {
    return runUntil([&] { return inputs_.size() == count; }, timeout);
  }
  bool waitFor(pid_t pid, long volume, std::chrono::milliseconds timeout = 5s) {
    return runUntil([&] { return volumeOf(pid) == volume; }, timeout);
  }
  // Sets every channel of `pid`'s stream to `volume`, as a mixer would.
  void set(pid_t pid, long volume) {
    for (const auto& [index, in] : inputs_) {
      if (in.pid != pid) continue;
      pa_cvolume v{};
      v.channels = in.channels;
      for (int c = 0; c < in.channels; ++c) v.values[c] = static_cast<pa_volume_t>(volume);
      if (pa_operation* o =
              pa_context_set_sink_input_volume(server_->context(), index, &v, nullptr, nullptr)) {
        pa_operation_unref(o);
      }
    }
    if (!waitFor(pid, volume)) throw BenchError("the stream's volume could not be set");
  }

 private:
  struct Input {
    pid_t pid = 0;
    long volume = 0;
    uint8_t channels = 0;
  };
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const Clock::time_point until = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() > until) return false;
      io_.restart();
      io_.run_for(std::chrono::microseconds(200));
    }
    return true;
  }
  void onReady() {
    pa_context* c = server_->context();
    pa_context_set_subscribe_callback(c, onEvent, this);
    if (pa_operation* o = pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
      pa_operation_unref(o);
    }
    if (pa_operation* o = pa_context_get_sink_input_info_list(c, onInfo, this)) pa_operation_unref(o);
  }
  static void onInfo(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* self = static_cast<StreamWatch*>(userdata);
    if (info) {
      const char* pid = pa_proplist_gets(info->proplist, "application.process.id");
      long loudest = 0;
      for (int c = 0; c < info->volume.channels; ++c) loudest = std::max<long>(loudest, info->volume.values[c]);
      self->inputs_[info->index] = Input{pid ? std::atoi(pid) : 0, loudest, info->volume.channels};
    }
    if (eol) self->listed_ = true;
  }
  static void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index, void* userdata) {
    auto* self = static_cast<StreamWatch*>(userdata);
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      self->inputs_.erase(index);
    } else if (pa_operation* o = pa_context_get_sink_input_info(c, index, onInfo, self)) {
      pa_operation_unref(o);
    }
  }

  boost::asio::io_context io_;
  std::unique_ptr<platform::SoundServer> server_;
  std::map<uint32_t, Input> inputs_;
  bool listed_ = false;
  bool lost_ = false;
};

void volumeKeyDown(Session& s, bool up) {
  s.send({{"event", "keyDown"},
          {"action", "com.tarvix.applemusic.volume"},
          {"context", up ? "key-5" : "key-6"},
          {"device", "DECK"},
          {"payload",
           {{"settings", {{"currentSelectedID", up ? "up" : "down"}}}, {"isInMultiAction", false}}}});
}

// Volume presses on mpv's own stream in the sound server: the first press
// of a fresh plugin (loading libpulse and connecting included), the presses
// after it, the resident set once connected, and processes per press.
void volumeRows(const Options& options, const FolderCopy& copy, pid_t mpvPid,
                std::vector<Row>& rows) {
  const bool smoke = options.smoke;
  constexpr long kNorm = 65536, kStep = 6554;
  StreamWatch watch;
  if (!watch.waitForStream(mpvPid, 10s)) {
    throw BenchError("mpv has no stream in the sound server");
  }
  // Presses alternating down and up from 100 %, each timed to the
  // server's report of the new volume.
  auto pressesTimed = [&](Session& s, int presses) {
    std::vector<double> times;
    for (int i = 0; i < presses; ++i) {
      const bool up = i % 2 == 0;
      const Clock::time_point start = Clock::now();
      volumeKeyDown(s, up);
      if (!watch.waitFor(mpvPid, up ? kNorm : kNorm - kStep)) {
        throw BenchError("a volume press did not arrive");
      }
      times.push_back(microsecondsSince(start));
      s.drain(20ms);
    }
    return times;
  };
  std::vector<double> first, after;
  long rssBefore = 0, rss = 0;
  const int runs = smoke ? 1 : 7;
  for (int run = 0; run < runs; ++run) {
    watch.set(mpvPid, kNorm);
    Session s(copy.binary());
    s.showKeys(7);
    s.drain();
    rssBefore = statusKiB(s.pid(), "VmRSS");
    const Clock::time_point start = Clock::now();
    volumeKeyDown(s, false);
    // The first press loads libpulse and connects: on a loaded machine (the
    // test command's other stages beside it) that may take seconds.
    if (!watch.waitFor(mpvPid, kNorm - kStep, 20s)) {
      throw BenchError("the first volume press did not arrive");
    }
    first.push_back(microsecondsSince(start));
    s.drain(100ms);
    if (run + 1 < runs) continue;
    after = pressesTimed(s, smoke ? 4 : 40);
    s.drain();
    rss = statusKiB(s.pid(), "VmRSS");
  }
  // Processes started: the plugin run under strace, which logs every fork.
  watch.set(mpvPid, kNorm);
  const std::string log = copy.root() + "/volume-forks.log";
  setenv("PLUGIN_WRAPPER", ("strace -f -qq -e trace=process -o " + log).c_str(), 1);
  Session traced(copy.binary());
  unsetenv("PLUGIN_WRAPPER");
  traced.showKeys(7);
  traced.drain();
  const int atStart = processesStarted(log);
  volumeKeyDown(traced, false);
  if (!watch.waitFor(mpvPid, kNorm - kStep, 20s)) {
    throw BenchError("the first volume press did not arrive");
  }
  const int presses = smoke ? 4 : 20;
  pressesTimed(traced, presses);
  traced.drain();
  const int afterPresses = processesStarted(log);
  const double firstMs = median(first) / 1e3, afterMs = median(after) / 1e3;
  rows.push_back({"Volume: press to the stream's new volume (server's report)",
                  format("%.2f ms", afterMs), "<= 20 ms", yesNo(afterMs <= 20)});
  rows.push_back({"Volume: first press, libpulse and connection included",
                  format("%.1f ms", firstMs), "<= 300 ms", yesNo(firstMs <= 300)});
  rows.push_back({"Volume: processes started per volume press",
                  format("%.2f", double(afterPresses - atStart) / (presses + 1)), "0",
                  yesNo(afterPresses == atStart)});
  rows.push_back({"Volume: resident set, 7 keys, sound server connected",
                  format("%.2f MiB", rss / 1024.0), "<= 9 MiB", yesNo(rss <= 9 * 1024)});
  rows.push_back({"Volume:   the same plugin before its first volume press",
                  format("%.2f MiB", rssBefore / 1024.0), "<= 6 MiB", yesNo(rssBefore <= 6 * 1024)});
}

// Streams of other programs, in groups: each group a stream_crowd
// (bench/stream_crowd.c), a child of the benchmark, whose streams are each
// of a waiting process of its own, so neither the player's nor the plugin's.
class IdleStreams {
 public:
  ~IdleStreams() {
    while (!groups_.empty()) removeGroup();
  }
  IdleStreams() = default;
  IdleStreams(const IdleStreams&) = delete;
  IdleStreams& operator=(const IdleStreams&) = delete;

  // A group of `count` more, once all of them are there.
  void addGroup(int count) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw BenchError("pipe2 failed");
    std::string n = std::to_string(count), prefix = "other-" + std::to_string(groups_.size());
    char* const argv[] = {const_cast<char*>(STREAM_CROWD_BINARY), n.data(), prefix.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    const int r = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (r != 0) throw BenchError("stream_crowd could not be started");
    groups_.push_back(Group{pid, in[1]});
    pollfd p{out[0], POLLIN, 0};
    char buffer[16] = {};
    const bool ready = poll(&p, 1, 20000) == 1 && read(out[0], buffer, sizeof buffer) > 0;
    close(out[0]);
    if (!ready || std::string(buffer).rfind("ready", 0) != 0) {
      throw BenchError("stream_crowd made no streams");
    }
  }
  // Ends the last group, its streams and processes with it: the end of its
  // input tells it to end them.
  void removeGroup() {
    Group g = groups_.back();
    groups_.pop_back();
    close(g.input);
    int status;
    waitpid(g.pid, &status, 0);
  }

 private:
  struct Group {
    pid_t pid;
    int input;  // its standard input, kept open
  };
  std::vector<Group> groups_;
};

// Volume presses on mpv's stream beside many streams of other programs:
// the plugin's CPU per press and the press to the new volume as the server
// reports it, first with mpv's stream alone, then beside `others` streams
// each of a process of its own, then the first press after `fresh` more
// appear (the plugin has not judged them yet). Medians.
void crowdedVolumeRows(const Options& options, const FolderCopy& copy, pid_t mpvPid,
                       std::vector<Row>& rows) {
  const bool smoke = options.smoke;
  const int others = smoke ? 15 : 200, fresh = smoke ? 5 : 20;
  const int presses = smoke ? 6 : 60, rounds = smoke ? 1 : 5;
  constexpr long kNorm = 65536, kStep = 6554;
  StreamWatch watch;
  watch.set(mpvPid, kNorm);
  Session s(copy.binary());
  s.showKeys(7);
  s.drain();
  int pressed = 0;
  // One press, the next of a run alternating down and up from 100 %:
  // {plugin CPU, press to the server's report}, in µs.
  auto onePress = [&]() -> std::pair<double, double> {
    const bool up = pressed++ % 2 == 1;
    const uint64_t cpuBefore = cpuNanoseconds(s.pid());
    const Clock::time_point start = Clock::now();
    volumeKeyDown(s, up);
    if (!watch.waitFor(mpvPid, up ? kNorm : kNorm - kStep)) {
      throw BenchError("a volume press did not arrive");
    }
    const double latency = microsecondsSince(start);
    s.drain(10ms);  // the server's report reaches the plugin too
    return {double(cpuNanoseconds(s.pid()) - cpuBefore) / 1e3, latency};
  };
  auto run = [&](int count, std::vector<double>& cpu, std::vector<double>& latency) {
    for (int i = 0; i < count; ++i) {
      auto [c, l] = onePress();
      cpu.push_back(c);
      latency.push_back(l);
    }
  };
  onePress();  // connects
  if (pressed % 2) onePress();
  std::vector<double> aloneCpu, aloneLatency;
  run(presses, aloneCpu, aloneLatency);

  IdleStreams streams;
  const size_t before = watch.count();
  streams.addGroup(others);
  if (!watch.waitForCount(before + others)) throw BenchError("the other streams did not appear");
  s.drain(300ms);
  std::vector<double> crowdedCpu, crowdedLatency, firstCpu, firstLatency;
  run(presses, crowdedCpu, crowdedLatency);
  for (int round = 0; round < rounds; ++round) {
    if (pressed % 2) onePress();  // from 100 % again
    streams.addGroup(fresh);
    if (!watch.waitForCount(before + others + fresh)) {
      throw BenchError("the new streams did not appear");
    }
    s.drain(300ms);
    run(1, firstCpu, firstLatency);
    streams.removeGroup();
    if (!watch.waitForCount(before + others)) throw BenchError("the new streams did not go");
    s.drain(100ms);
  }
  const std::string n = std::to_string(others);
  const double aloneCpuMs = median(aloneCpu) / 1e3, aloneMs = median(aloneLatency) / 1e3;
  const double cpuMs = median(crowdedCpu) / 1e3, latencyMs = median(crowdedLatency) / 1e3;
  const double firstCpuMs = median(firstCpu) / 1e3, firstMs = median(firstLatency) / 1e3;
  const std::string x = " (x" + std::to_string(presses) + ")";
  rows.push_back({"Volume: plugin CPU per press, the player's stream alone" + x,
                  format("%.2f ms", aloneCpuMs), "-", "-"});
  rows.push_back({"Volume:   press to new volume, the player's stream alone" + x,
                  format("%.2f ms", aloneMs), "-", "-"});
  rows.push_back({"Volume: plugin CPU per press, beside " + n + " other programs' streams" + x,
                  format("%.2f ms", cpuMs), "<= 2 ms", yesNo(cpuMs <= 2)});
  rows.push_back({"Volume:   press to new volume, beside " + n + " other streams" + x,
                  format("%.2f ms", latencyMs), "<= 5 ms", yesNo(latencyMs <= 5)});
  rows.push_back({"Volume:   first press after " + std::to_string(fresh) +
                      " new streams appear, CPU (x" + std::to_string(rounds) + ")",
                  format("%.2f ms", firstCpuMs), "-", "-"});
  rows.push_back({"Volume:   the same, press to new volume", format("%.2f ms", firstMs), "-", "-"});
}

void mprisRows(const Options& options, std::vector<Row>& rows) {
  const bool smoke = options.smoke;
  PrivateBus bus;
  if (!bus.ready()) throw BenchError("no private bus (dbus-daemon)");
  // mpv plays to a sound server of the benchmark's own (PULSE_SERVER names
  // it for mpv and the plugin), for the volume rows.
  PrivateSoundServer sound;
  if (!sound.ready()) throw BenchError("no private sound server (pulseaudio)");
  MpvPlayer mpv(3, "pulse");
  if (!mpv.started() || !mpv.waitForBus()) throw BenchError("mpv did not come up on the bus");
  sd_bus* client = nullptr;
  if (sd_bus_new(&client) < 0 || sd_bus_set_address(client, bus.address().c_str()) < 0 ||
      sd_bus_set_bus_client(client, 1) < 0 || sd_bus_start(client) < 0) {
    throw BenchError("cannot reach the private bus");
  }
  FolderCopy copy(options.folder);
  fs::remove_all(copy.folder() + "/Scripts");  // every script built in
  std::ofstream(copy.folder() + "/player.json") << R"({"mode": "mpris"})";

  {
    // The installed folder's setting: what a host waits for at each start.
    std::vector<double> times;
    for (int i = 0; i < (smoke ? 3 : 30); ++i) times.push_back(Session(copy.binary()).startupMicroseconds());
    const double ms = median(times) / 1e3;
    rows.push_back({"MPRIS: start-up, process start to registration", format("%.2f ms", ms), "< 5 ms",
                    yesNo(ms < 5)});
  }
  {
    Session s(copy.binary());
    const int framesPerPoll = s.showKeys(7);
    s.keyDown(kPlay, "key-0");  // mpv starts paused
    frameWhere(s, [](const Json& f) { return playKeyState(f, 1); });
    frameWhere(s, [](const Json& f) {
      return f["event"] == "setImage" && f["context"] == "key-0" &&
             f["payload"].value("image", "").rfind("data:image/png;base64,", 0) == 0;
    });
    s.drain();
    const long rss = statusKiB(s.pid(), "VmRSS");
    rows.push_back({"MPRIS: resident set, 7 keys, mpv playing, artwork held",
                    format("%.2f MiB", rss / 1024.0), "<= 6 MiB", yesNo(rss <= 6 * 1024)});
    std::vector<double> perPoll;
    for (int b = 0; b < (smoke ? 2 : 10); ++b) perPoll.push_back(s.cpuPerPoll(smoke ? 10 : 200, framesPerPoll));
    const double pollUs = median(perPoll);
    rows.push_back({"MPRIS: plugin CPU per poll, 7 keys, playing, artwork", format("%.0f us", pollUs),
                    "< 100 us", yesNo(pollUs < 100)});

    // Pushes: from the change to the frame that shows it.
    std::vector<double> outside, press, art;
    for (int i = 0; i < (smoke ? 3 : 20); ++i) {
      s.drain(50ms);
      Clock::time_point start = Clock::now();
      callMpv(client, "Pause");
      frameWhere(s, [](const Json& f) { return playKeyState(f, 0); });
      outside.push_back(microsecondsSince(start));
      s.drain(50ms);
      start = Clock::now();
      s.keyDown(kPlay, "key-0");
      frameWhere(s, [](const Json& f) { return playKeyState(f, 1); });
      press.push_back(microsecondsSince(start));
      s.drain(50ms);
      start = Clock::now();
      callMpv(client, i % 2 ? "Previous" : "Next");
      frameWhere(s, [](const Json& f) {
        return f["event"] == "setImage" && f["context"] == "key-0" &&
               f["payload"].value("image", "").size() > 30;
      });
      art.push_back(microsecondsSince(start));
    }
    const double outsideMs = median(outside) / 1e3, pressMs = median(press) / 1e3,
                 artMs = median(art) / 1e3;
    rows.push_back({"MPRIS: change from outside (bus call) to state frame",
                    format("%.1f ms", outsideMs), "<= 50 ms", yesNo(outsideMs <= 50)});
    rows.push_back({"MPRIS: play key press to its new state frame", format("%.1f ms", pressMs),
                    "<= 50 ms", yesNo(pressMs <= 50)});
    rows.push_back({"MPRIS: track change to new artwork frame (file art)", format("%.1f ms", artMs),
                    "<= 150 ms", yesNo(artMs <= 150)});
  }

  // Processes started: the plugin run under strace, which logs every fork.
  {
    const std::string log = copy.root() + "/forks.log";
    setenv("PLUGIN_WRAPPER", ("strace -f -qq -e trace=process -o " + log).c_str(), 1);
    Session s(copy.binary());
    unsetenv("PLUGIN_WRAPPER");
    const int framesPerPoll = s.showKeys(7);
    s.drain();
    const int atStart = processesStarted(log);
    const int polls = smoke ? 5 : 50;
    s.cpuPerPoll(polls, framesPerPoll);
    const int afterPolls = processesStarted(log);
    const int presses = smoke ? 4 : 20;
    for (int i = 0; i < presses; ++i) {
      s.keyDown(kPlay, "key-0");
      frameWhere(s, [](const Json& f) { return f["event"] == "setState"; });
    }
    s.drain();
    const int afterPresses = processesStarted(log);
    rows.push_back({"MPRIS: processes started per poll", format("%.2f", double(afterPolls - atStart) / polls),
                    "0", yesNo(afterPolls == atStart)});
    rows.push_back({"MPRIS: processes started per key press",
                    format("%.2f", double(afterPresses - afterPolls) / presses), "0",
                    yesNo(afterPresses == afterPolls)});
  }
  callMpv(client, "Play");  // a stream to change
  volumeRows(options, copy, mpv.process()->pid(), rows);
  crowdedVolumeRows(options, copy, mpv.process()->pid(), rows);
  sd_bus_flush_close_unref(client);
}

void imageRows(const Options& options, std::vector<Row>& rows) {
  std::vector<std::string> argv = {options.imageBenchmark, "--table-rows"};
  if (options.smoke) {
    argv.push_back("--benchmark_repetitions=1");
    argv.push_back("--benchmark_min_time=0.01");
  }
  platform::ProcessLimits limits;
  limits.timeLimit = 20min;
  platform::ProcessRun run = platform::runProcess(argv, ".", limits);
  if (run.ending != platform::ProcessRun::Ending::kExited || run.exitStatus != 0)
    throw BenchError("the image benchmark failed:\n" + run.standardError);
  std::istringstream lines(run.standardOutput);
  std::string line;
  while (std::getline(lines, line)) {
    Row row;
    std::istringstream fields(line);
    std::getline(fields, row.figure, '\t');
    std::getline(fields, row.value, '\t');
    std::getline(fields, row.goal, '\t');
    std::getline(fields, row.met, '\t');
    rows.push_back(row);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--smoke") {
      options.smoke = true;
    } else if (arg == "--polls" && i + 1 < argc) {
      options.polls = std::atoi(argv[++i]);
    } else if (arg == "--events" && i + 1 < argc) {
      options.events = std::atoi(argv[++i]);
    } else if (arg == "--startup") {
      options.startupRuns = 60;
      if (i + 1 < argc && std::isdigit(static_cast<unsigned char>(argv[i + 1][0])))
        options.startupRuns = std::max(1, std::atoi(argv[++i]));
      // A file, not a folder: the executable to set against the folder's.
      if (i + 1 < argc && fs::is_regular_file(argv[i + 1]))
        options.startupAgainst = fs::absolute(argv[++i]).string();
    } else if (arg == "--mpris") {
      options.mprisOnly = true;
    } else if (arg == "--reading") {
      options.reading = true;
    } else if (arg == "--node-peer" && i + 1 < argc) {
      options.nodePeer = fs::absolute(argv[++i]).string();
    } else if (arg == "--image-benchmark" && i + 1 < argc) {
      options.imageBenchmark = fs::absolute(argv[++i]).string();
    } else if (options.folder.empty() && arg[0] != '-') {
      fs::path folder = fs::absolute(arg).lexically_normal();
      if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
      options.folder = folder.string();
    } else {
      options.folder.clear();
      break;
    }
  }
  if (options.folder.empty()) {
    std::fprintf(stderr, "usage: %s PLUGIN_FOLDER [--image-benchmark PATH] [--node-peer PATH] [--smoke] "
                 "[--polls N] [--events N] [--reading] [--startup [RUNS] [EXE]] [--mpris]\n", argv[0]);
    return 2;
  }
  std::vector<Row> rows;
  try {
    if (options.mprisOnly) {
      mprisRows(options, rows);
      printTable(rows, options.smoke);
      return 0;
    }
    run(options, rows);
    if (options.startupRuns > 0) {
      printTable(rows, options.smoke);
      return 0;
    }
    mprisRows(options, rows);
    if (!options.imageBenchmark.empty()) imageRows(options, rows);
  } catch (const std::exception& e) {
    printTable(rows, options.smoke);
    std::fprintf(stderr, "plugin_benchmark: %s\n", e.what());
    return 1;
  }
  printTable(rows, options.smoke);
  return 0;
}
