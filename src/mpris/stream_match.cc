/*
 * Decides which streams a volume press moves, first by process ancestry and then by name. `match`
 * numbers the press, drops the kept verdicts if the owner is no longer the same process, and asks
 * `verdictOn` about each stream. Verdicts are keyed by pid and start time, so a reused pid counts
 * as another process. Streams must have been through `identify` first: without a start time the
 * process rule passes them over.
 */
#include "mpris/stream_match.h"

#include <strings.h>

namespace {

// The bus name's process when it relays for a sandboxed player.
bool isProxy(const std::string& name) { return name == "xdg-dbus-proxy"; }

bool sameName(const std::string& a, const std::string& b) {
  return !a.empty() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

bool namedAs(const StreamIdentity& stream, const std::string& desktopEntry) {
  if (desktopEntry.empty()) return false;
  for (const std::string& id : stream.appIds) {
    if (sameName(id, desktopEntry)) return true;
  }
  return sameName(stream.appName, desktopEntry);
}

}  // namespace

void identify(StreamIdentity& stream, const platform::ProcessTable& processes) {
  stream.startTime = stream.pid > 0 ? processes.startTimeOf(stream.pid) : std::nullopt;
}

StreamMatch StreamMatcher::match(const StreamOwner& owner,
                                 const std::vector<const StreamIdentity*>& streams) {
  ++press_;
  std::optional<uint64_t> ownerStart =
      owner.pid > 0 ? processes_.startTimeOf(owner.pid) : std::nullopt;
  std::optional<std::string> ownerName = ownerStart ? processes_.nameOf(owner.pid) : std::nullopt;
  bool processTells = ownerName && !isProxy(*ownerName);
  // The start time tells a restarted player from the one before it under the same pid: (100, 1)
  // and (100, 5) differ, so the verdicts go.
  std::pair<std::string, Process> who{owner.busName, {owner.pid, ownerStart.value_or(0)}};
  if (!processTells || owner_ != who) {
    verdicts_.clear();
    owner_.reset();
    if (processTells) owner_ = std::move(who);
  }
  StreamMatch match;
  if (processTells) {
    seen_ = 0;
    for (const StreamIdentity* s : streams) {
      if (verdictOn(*s, owner.pid)) match.streams.push_back(s->index);
    }
    // Verdicts on processes that hold no stream any more.
    for (auto it = verdicts_.begin(); seen_ < verdicts_.size() && it != verdicts_.end();) {
      // Erasing stops as soon as only this press's verdicts are left: with 221 kept and 11 seen,
      // after 210 erasures. When all were seen, the map isn't walked at all.
      it = it->second.seen == press_ ? std::next(it) : verdicts_.erase(it);
    }
    if (!match.streams.empty()) {
      // Returning here keeps the name rule from adding streams to those found by process.
      match.rule = StreamRule::kProcess;
      return match;
    }
  }
  for (const StreamIdentity* s : streams) {
    // Whose process is not ours: none, none of ours when the server told
    // of the stream, or one that has ended since.
    if (namedAs(*s, owner.desktopEntry) && (!processTells || !sameProcess(*s))) {
      match.streams.push_back(s->index);
    }
  }
  if (!match.streams.empty()) match.rule = StreamRule::kName;
  return match;
}

// An ended process has no start time in the table, and an absent value never equals a present one.
bool StreamMatcher::sameProcess(const StreamIdentity& stream) const {
  return stream.pid > 0 && stream.startTime &&
         processes_.startTimeOf(stream.pid) == stream.startTime;
}

bool StreamMatcher::verdictOn(const StreamIdentity& stream, pid_t ownerPid) {
  if (stream.pid <= 0 || !stream.startTime) return false;
  // A missing key gets a new Verdict with `seen` 0. Presses count from 1, so 0 can only mean not
  // judged yet.
  Verdict& verdict = verdicts_[Process{stream.pid, *stream.startTime}];
  bool fresh = verdict.seen == 0;
  // Two streams of one process share a verdict, which must count once or `seen_` would exceed the
  // number of live verdicts.
  if (verdict.seen != press_) ++seen_;
  verdict.seen = press_;
  if (fresh) {
    // The ancestry is walked only this once. A kept "no" then costs no read, and a kept "yes" one
    // start time.
    verdict.matches =
        sameProcess(stream) && platform::isSelfOrDescendant(processes_, stream.pid, ownerPid);
  } else if (verdict.matches && !sameProcess(stream)) {
    verdict.matches = false;  // its process has ended: a press must not move it
  }
  return verdict.matches;
}

std::string describeMatch(const StreamOwner& owner, const StreamMatch& match) {
  std::string line = "Volume of " + owner.busName + ": ";
  std::string count =
      std::to_string(match.streams.size()) + (match.streams.size() == 1 ? " stream" : " streams");
  switch (match.rule) {
    case StreamRule::kProcess:
      return line + count + " of process " + std::to_string(owner.pid) + " and its children";
    case StreamRule::kName:
      return line + count + " by name (" + owner.desktopEntry + ")";
    case StreamRule::kNone:
      break;
  }
  return line + "no stream of process " + std::to_string(owner.pid) + "; MPRIS Volume";
}
