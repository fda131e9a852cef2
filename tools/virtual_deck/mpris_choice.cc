#include "mpris_choice.h"

#include <sys/stat.h>

namespace deck {

namespace {

constexpr std::string_view kChoiceMarker = "MPRIS player: ";
constexpr std::string_view kBusGone = "The session bus went away";

// The socket path of a "unix:path=P[,key=value...]" address; "" for any
// other kind of address (abstract sockets, tcp, several addresses).
std::string unixPath(std::string_view address) {
  constexpr std::string_view prefix = "unix:path=";
  if (address.substr(0, prefix.size()) != prefix || address.find(';') != std::string_view::npos)
    return "";
  std::string_view rest = address.substr(prefix.size());
  return std::string(rest.substr(0, rest.find(',')));
}

bool isSocket(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::optional<std::string> chosenPlayerInLogLine(std::string_view line) {
  // The plugin's log prefix (time, program, pid) comes first; the marker
  // is searched from the end so that a prefix cannot fool it.
  size_t at = line.rfind(kChoiceMarker);
  if (at != std::string_view::npos) {
    std::string_view name = line.substr(at + kChoiceMarker.size());
    while (!name.empty() && (name.back() == ' ' || name.back() == '\r')) name.remove_suffix(1);
    if (name == "none") return std::string();
    if (name.empty() || name.find(' ') != std::string_view::npos) return std::nullopt;
    return std::string(name);
  }
  if (line.find(kBusGone) != std::string_view::npos) return std::string();
  return std::nullopt;
}

std::optional<std::string> sessionBusAddress(const char* dbusSessionBusAddress,
                                             const char* xdgRuntimeDir) {
  std::string address;
  if (dbusSessionBusAddress && *dbusSessionBusAddress) {
    address = dbusSessionBusAddress;
  } else if (xdgRuntimeDir && *xdgRuntimeDir) {
    address = std::string("unix:path=") + xdgRuntimeDir + "/bus";
  } else {
    return std::nullopt;
  }
  std::string path = unixPath(address);
  if (!path.empty() && !isSocket(path)) return std::nullopt;
  return address;
}

}  // namespace deck
