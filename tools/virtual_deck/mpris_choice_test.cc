/*
 * Checks with two tables of cases what a log line says about the chosen player and which bus
 * address an environment gives. The log lines are plain strings, while the addresses need a real
 * socket and an ordinary file in a temporary directory, because sessionBusAddress() looks at the
 * file system. Each case runs under a trace that names its input when it fails.
 */
#include "mpris_choice.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "temp_dir.h"

namespace deck {
namespace {

TEST(ChosenPlayerInLogLineTest, ReadsThePluginsChoiceLines) {
  struct Case {
    const char* line;
    // An empty string and std::nullopt are different answers: the first says that no player is
    // chosen, the second that the line does not speak of the choice.
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {"2026-01-02 10:11:12.345 applemusic-plugin[10:10] MPRIS player: org.mpris.MediaPlayer2.mpv",
       "org.mpris.MediaPlayer2.mpv"},
      {"2026-01-02 10:11:12.345 applemusic-plugin[10:10] MPRIS player: "
       "org.mpris.MediaPlayer2.vlc.instance42\r",
       "org.mpris.MediaPlayer2.vlc.instance42"},
      {"MPRIS player: none", ""},
      {"2026-01-02 10:11:12.345 applemusic-plugin[10:10] The session bus went away; no player "
       "can be reached.",
       ""},
      // A prefix that looks like a choice does not count; the last one does.
      {"MPRIS player: fake MPRIS player: org.mpris.MediaPlayer2.spotify",
       "org.mpris.MediaPlayer2.spotify"},
      {"MPRIS player: ", std::nullopt},
      {"MPRIS player: two words", std::nullopt},
      {"2026-01-02 10:11:12.345 applemusic-plugin[10:10] Registered.", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(chosenPlayerInLogLine(c.line), c.chosen);
  }
}

TEST(SessionBusAddressTest, NeedsAnAddressAndASocketThatExists) {
  testimg::TempDir temp;
  ASSERT_FALSE(temp.path().empty());
  // A listening socket at RUNTIME/bus, as a user's session has.
  const std::string socketPath = temp.file("bus");
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly smaller, so that a zero byte remains after the path: copy() writes none, but `addr`
  // starts out zeroed.
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  socketPath.copy(addr.sun_path, socketPath.size());
  // bind() creates the socket file, which is enough here: sessionBusAddress() checks the file's
  // type with stat() and does not connect.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  testimg::writeFile(temp.file("file"), "not a socket");
  const std::string atSocket = "unix:path=" + socketPath;

  struct Case {
    const char* address;
    const char* runtime;
    std::optional<std::string> expected;
  };
  // Only the check cuts the address at the comma; the result keeps ",guid=0123". These strings
  // have names because Case holds bare pointers into them.
  const std::string withGuid = atSocket + ",guid=0123";
  const std::string atFile = "unix:path=" + temp.file("file");
  const std::string missing = "unix:path=" + temp.file("missing");
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
      {nullptr, temp.path().c_str(), atSocket},
      {atSocket.c_str(), "/nonexistent", atSocket},
      {withGuid.c_str(), nullptr, withGuid},
      // The address wins over the runtime directory, even when it is dead.
      {missing.c_str(), temp.path().c_str(), std::nullopt},
      {atFile.c_str(), nullptr, std::nullopt},
      {nullptr, "/nonexistent", std::nullopt},
      // Kinds of address the deck cannot look at are taken as given.
      {"unix:abstract=/tmp/dbus-x", nullptr, std::string("unix:abstract=/tmp/dbus-x")},
  };
  for (const Case& c : cases) {
    // A null pointer stands for an unset variable and cannot be made into a std::string, so the
    // trace replaces it.
    SCOPED_TRACE(std::string(c.address ? c.address : "(unset)") + " / " +
                 (c.runtime ? c.runtime : "(unset)"));
    EXPECT_EQ(sessionBusAddress(c.address, c.runtime), c.expected);
  }
  close(fd);
}

}  // namespace
}  // namespace deck
