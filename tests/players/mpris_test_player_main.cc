// mpris-test-player: the tests' MPRIS player (MprisTestPlayer) in a process
// of its own, whose sound comes from a child process, as a browser's does.
//
//   mpris-test-player BUS_ADDRESS NAME [--desktop-entry ENTRY]
//                     [--stream-props "k=v k=v"] [--stream CLIENT_NAME]...
//
// It owns org.mpris.MediaPlayer2.NAME on the bus and, for each --stream, keeps a
// child `pacat` playing silence to the sound server of PULSE_SERVER under
// the client name CLIENT_NAME (with PULSE_PROP set to the props), started
// again whenever it ends (the server went away, say). Its MPRIS Volume takes
// writes and reports them, and its stream never follows them. It runs until
// killed; the child dies with it.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mpris_test_player.h"

namespace {

pid_t startStream(const std::string& clientName, const std::string& props) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (!props.empty()) ::setenv("PULSE_PROP", props.c_str(), 1);
  std::string name = "--client-name=" + clientName;
  ::execlp("pacat", "pacat", name.c_str(), "/dev/zero", static_cast<char*>(nullptr));
  ::_exit(127);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string entry = "testplayer", props;
  std::vector<std::string> streams;
  for (int i = 3; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--desktop-entry") == 0) entry = argv[i + 1];
    if (std::strcmp(argv[i], "--stream") == 0) streams.push_back(argv[i + 1]);
    if (std::strcmp(argv[i], "--stream-props") == 0) props = argv[i + 1];
  }
  MprisTestPlayer player(argv[1], argv[2]);
  if (!player.ready()) return 1;
  player.edit([&](TestPlayerState& s) {
    s.desktopEntry = entry;
    s.playbackStatus = "Playing";
  });
  if (streams.empty()) {
    while (true) ::pause();
  }
  std::map<pid_t, std::string> children;
  for (const std::string& stream : streams) children[startStream(stream, props)] = stream;
  while (true) {
    int status = 0;
    pid_t ended = ::waitpid(-1, &status, 0);
    if (ended <= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    std::string stream = children[ended];
    children.erase(ended);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    children[startStream(stream, props)] = stream;
  }
}
