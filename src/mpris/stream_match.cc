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

StreamMatch matchStreams(const StreamOwner& owner, const std::vector<StreamIdentity>& streams,
                         const platform::ProcessTable& processes) {
  StreamMatch match;
  std::optional<std::string> ownerName = processes.nameOf(owner.pid);
  bool processTells = owner.pid > 0 && ownerName && !isProxy(*ownerName);
  if (processTells) {
    for (const StreamIdentity& s : streams) {
      if (platform::isSelfOrDescendant(processes, s.pid, owner.pid))
        match.streams.push_back(s.index);
    }
    if (!match.streams.empty()) {
      match.rule = StreamRule::kProcess;
      return match;
    }
  }
  for (const StreamIdentity& s : streams) {
    bool foreign = s.pid <= 0 || !processes.nameOf(s.pid);
    if ((!processTells || foreign) && namedAs(s, owner.desktopEntry)) {
      match.streams.push_back(s.index);
    }
  }
  if (!match.streams.empty()) match.rule = StreamRule::kName;
  return match;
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
