/*
 * Follows a player through its state file and a control command in the plugin folder. A timer
 * drives tick(), which compares the file's signature with the last one and, after a change, reads
 * the details from the file and asks the command whether the player is running. launch() and
 * quit() start helper children, whose end marks the state dirty so that a later tick asks again
 * even if the file stayed the same. What changed goes out through the handlers, and stop() ends
 * the timer and the children.
 */
#include "player_watch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "deck_folder.h"

namespace deck {
namespace asio = boost::asio;

constexpr auto kPollInterval = std::chrono::milliseconds(250);
// A file above this size, 1048576 bytes, is not read and counts as having no details.
constexpr off_t kMaxStateFileBytes = 1 << 20;  // the player's file is a few hundred bytes

// Each line is a key, a space and the value, which may hold spaces itself: "track.7.name Blue Sky"
// gives the key "track.7.name" and the value "Blue Sky". Text without a "running" line gives null;
// other missing keys are just left out of the object.
platform::Json playerDetails(const std::string& stateText) {
  std::map<std::string, std::string> values;
  std::istringstream lines(stateText);
  for (std::string line; std::getline(lines, line);) {
    size_t space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    // emplace() keeps the first value when a key comes twice.
    values.emplace(line.substr(0, space), line.substr(space + 1));
  }
  if (!values.count("running")) return nullptr;
  // The value of `key`, or null when the text has no such line.
  auto value = [&](const std::string& key) -> const std::string* {
    auto it = values.find(key);
    return it == values.end() ? nullptr : &it->second;
  };
  platform::Json details = platform::Json::object();
  if (const std::string* state = value("state")) details["state"] = *state;
  if (const std::string* v = value("volume")) {
    // At most three digits, so std::stoi() can neither throw nor overflow: "45" becomes 45, while
    // "", "-5" and "1000" leave the volume out.
    if (!v->empty() && v->size() <= 3 && v->find_first_not_of("0123456789") == std::string::npos)
      details["volume"] = std::stoi(*v);
  }
  for (const char* flag : {"shuffle", "repeat"}) {
    if (const std::string* v = value(flag)) details[flag] = *v == "true";
  }
  if (const std::string* current = value("current")) {
    // "current 7" selects the lines that begin with "track.7."; when there are none, the details
    // have no track.
    const std::string prefix = "track." + *current + ".";
    platform::Json track = platform::Json::object();
    for (const char* name : {"name", "artist"}) {
      if (const std::string* v = value(prefix + name)) track[name] = *v;
    }
    if (const std::string* loved = value(prefix + "loved")) track["loved"] = *loved == "true";
    if (!track.empty()) details["track"] = track;
  }
  return details;
}

PlayerWatch::PlayerWatch(asio::io_context& io, ChildReaper& reaper, std::string folder,
                         std::string control, std::string stateVariable, std::string stateFile,
                         Handlers handlers)
    : io_(io),
      reaper_(reaper),
      folder_(std::move(folder)),
      control_(std::move(control)),
      stateVariable_(std::move(stateVariable)),
      stateFile_(std::move(stateFile)),
      handlers_(std::move(handlers)),
      timer_(io) {}

PlayerWatch::~PlayerWatch() { stop(); }

// The first tick runs inside this call, so handlers may be called before it returns.
void PlayerWatch::start() {
  stopped_ = false;
  tick();
}

void PlayerWatch::tick() {
  if (stopped_) return;
  // One query at a time. While it runs the signature is not updated, so a change made meanwhile is
  // still noticed by the first tick after the answer.
  if (!query_) {
    std::string now = signature();
    if (dirty_ || now != lastSignature_) {
      dirty_ = false;
      // The signature was taken before the file is read: a write that falls in between differs
      // from it and brings another read at a later tick.
      lastSignature_ = now;
      readDetails();
      ask();
    }
  }
  timer_.expires_after(kPollInterval);
  timer_.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait arrives with an error and sets no new timer, which ends the chain of ticks.
    if (!ec) tick();
  });
}

// Identity and time of the last write: the player replaces the file by
// renaming a new one over it, so any change shows here.
std::string PlayerWatch::signature() const {
  struct stat st;
  // No real signature looks like this, so the file's appearing and vanishing both count as
  // changes.
  if (stat(stateFile_.c_str(), &st) != 0) return "none";
  return std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
}

std::vector<std::string> PlayerWatch::commandLine(const std::string& relative,
                                                  std::vector<std::string> args) const {
  std::optional<std::string> path = resolveInFolder(folder_, relative);
  // An empty list tells the caller that the folder has no such file to run.
  if (!path) return {};
  std::vector<std::string> argv;
  // Run through the shell when the file lost its execute bit on the way.
  if (access(path->c_str(), X_OK) != 0) argv.push_back("/bin/sh");
  argv.push_back(*path);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void PlayerWatch::readDetails() {
  // Stays null when the file is missing, not a regular file or too large, so details shown earlier
  // are cleared.
  platform::Json now;
  struct stat st;
  if (stat(stateFile_.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      st.st_size <= kMaxStateFileBytes) {
    std::ifstream in(stateFile_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    now = playerDetails(text.str());
  }
  // A rewrite with the same content changes the signature but not the details, and is not
  // reported.
  if (now == details_) return;
  details_ = std::move(now);
  if (handlers_.detailsChanged) handlers_.detailsChanged();
}

void PlayerWatch::ask() {
  std::vector<std::string> argv = commandLine(control_, {"is-running"});
  if (argv.empty()) {
    if (handlers_.log && !running_) handlers_.log("no " + control_ + " in the plugin folder");
    if (!running_) {
      running_ = false;
      if (handlers_.changed) handlers_.changed(false);
    }
    return;
  }
  // Output is appended line by line, so the last answer must go first.
  queryOutput_.clear();
  std::string error;
  query_ = ChildProcess::spawn(
      io_, reaper_, {argv, {{stateVariable_, stateFile_}}, folder_},
      [this](const std::string& line, bool isError) {
        if (isError) {
          if (handlers_.log) handlers_.log("player: " + line);
        } else {
          // Lines are joined without a separator: "true" followed by "x" becomes "truex" and is
          // refused below.
          queryOutput_ += line;
        }
      },
      [this](int status) {
        // Leave the exit handler before the child object goes away.
        asio::post(io_, [this, status] {
          // An empty `query_` is what lets tick() ask again.
          query_.reset();
          if (stopped_) return;
          // The answer counts only with exit status 0 and exactly "true" or "false". Otherwise
          // `running_` keeps its value, and the next question waits for a change of the file or
          // the end of a helper.
          bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
          if (!ok || (queryOutput_ != "true" && queryOutput_ != "false")) {
            if (handlers_.log) {
              handlers_.log("player: is-running " + describeExit(status) + ", said \"" +
                            queryOutput_ + "\"");
            }
            return;
          }
          bool now = queryOutput_ == "true";
          if (running_ != now) {
            running_ = now;
            if (handlers_.changed) handlers_.changed(now);
          }
        });
      },
      &error);
  if (!query_ && handlers_.log) handlers_.log("player: " + error);
}

// The folder's own launch script goes first, and the control command with "launch" is the
// fallback. If both are missing, runHelper() gets an empty list and logs that.
void PlayerWatch::launch() {
  std::vector<std::string> argv = commandLine(kLaunchScript, {});
  if (argv.empty()) argv = commandLine(control_, {"launch"});
  runHelper("launch", argv);
}

void PlayerWatch::quit() { runHelper("quit", commandLine(control_, {"quit"})); }

// Unlike the query, helpers may overlap, so each is kept in `helpers_` until it has ended.
void PlayerWatch::runHelper(const std::string& what, std::vector<std::string> argv) {
  if (argv.empty()) {
    if (handlers_.log) handlers_.log("player: cannot " + what + ": the command is missing");
    return;
  }
  std::string error;
  auto child = ChildProcess::spawn(
      io_, reaper_, {argv, {{stateVariable_, stateFile_}}, folder_},
      [this, what](const std::string& line, bool) {
        if (handlers_.log) handlers_.log("player " + what + ": " + line);
      },
      [this, what](int status) {
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0) && handlers_.log) {
          handlers_.log("player " + what + " " + describeExit(status));
        }
        // Posted because erasing the child here would destroy it inside its own exit handler. The
        // sweep removes every helper that has ended, so with two ending together the second sweep
        // may find nothing.
        asio::post(io_, [this] {
          helpers_.erase(std::remove_if(helpers_.begin(), helpers_.end(),
                                        [](const auto& h) { return !h->running(); }),
                         helpers_.end());
          // A helper may have changed the player without touching the state file, so the next free
          // tick asks regardless of the signature.
          dirty_ = true;
          if (handlers_.busyChanged) handlers_.busyChanged();
        });
      },
      &error);
  if (!child) {
    if (handlers_.log) handlers_.log("player: " + error);
    return;
  }
  helpers_.push_back(std::move(child));
  // Called after the list has changed, here and when a helper ends, so a handler that looks at the
  // watch finds the new state.
  if (handlers_.busyChanged) handlers_.busyChanged();
}

void PlayerWatch::stop() {
  // An answer already posted by a finished query sees this flag and reports nothing; start()
  // clears it again.
  stopped_ = true;
  timer_.cancel();
  // Destroying a running child ends its process group.
  query_.reset();
  helpers_.clear();
}

}  // namespace deck
