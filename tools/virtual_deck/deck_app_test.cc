// The virtual-deck binary with a plugin that misbehaves: what the terminal
// says, what a restart from the page does, and that stopping the deck
// leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "plugin_child.h"
#include "temp_dir.h"

namespace deck {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Runs the virtual-deck binary as a child process on a throwaway plugin folder whose plugin is a
// small shell script, and judges it by its printed lines, its exit status and what it leaves
// running or on disk. A test writes the script with writePlugin, starts the deck with startDeck,
// then waits with runUntil. The child's lines and exit status arrive through callbacks on io, so
// output and exitStatus change only while runUntil runs it. Destruction goes in reverse order of
// declaration, so deck goes before reaper, and reaper before io.
class VirtualDeckBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = temp.path();
    ASSERT_FALSE(root.empty());
    folder = root + "/fake.klPlugin";
    fs::create_directories(folder + "/bin");
    // The executable named here is the path writePlugin fills, so a test has to call that before
    // startDeck.
    std::ofstream(folder + "/manifest.json") << R"({"name": "Fake", "executable": "bin/plugin"})";
    deckTmp = root + "/tmp";
    fs::create_directories(deckTmp);
  }
  void TearDown() override {
    // googletest calls TearDown even after a failed assertion in SetUp or in the test, so deck may
    // still be null here.
    if (deck && deck->running()) kill(deck->pid(), SIGKILL);
    runUntil([&] { return !deck || !deck->running(); }, 5s);
    // A deck ended by SIGKILL cannot remove its run directory; it made it
    // in this test's own TMPDIR, which goes here.
    std::error_code ignored;
    fs::remove_all(deckTmp, ignored);
  }

  void writePlugin(const std::string& body) {
    std::string path = folder + "/bin/plugin";
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before it is made executable and run.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
  }
  // `args` follow the folder; the default asks for any free port.
  void startDeck(std::vector<std::string> args = {"--port", "0"}) {
    std::string error;
    std::vector<std::string> argv = {std::string(TEST_BINARY_DIR) + "/virtual-deck", folder};
    argv.insert(argv.end(), args.begin(), args.end());
    deck = ChildProcess::spawn(
        io, reaper, {argv, {{"TMPDIR", deckTmp}}, ""},
        [this](const std::string& line, bool) { output += line + "\n"; },
        [this](int status) { exitStatus = status; }, &error);
    ASSERT_TRUE(deck) << error;
  }
  // Runs the io_context until `done` or `limit`; returns `done()`.
  template <typename F>
  bool runUntil(F done, std::chrono::milliseconds limit) {
    // Callbacks run in slices of 20 ms. The condition is asked once more after the loop, so one
    // that came true in the last slice still counts.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_for(20ms);
    return done();
  }
  bool said(const std::string& text) { return output.find(text) != std::string::npos; }
  std::string runDir() {
    std::smatch m;
    return std::regex_search(output, m, std::regex("player state in (\\S+)")) ? m[1].str() : "";
  }

  testimg::TempDir temp;  // removed with the fixture
  std::string root;
  std::string folder;
  std::string deckTmp;  // the deck's TMPDIR, where it makes its run directory
  boost::asio::io_context io;
  ChildReaper reaper{io};
  std::unique_ptr<ChildProcess> deck;
  std::string output;
  std::optional<int> exitStatus;
};

// The end of the plugin does not end the deck: it reports the script's status 3 and runs on until
// the SIGTERM below, after which it must exit with 0.
TEST_F(VirtualDeckBinaryTest, SaysWhenThePluginExitsBeforeRegistering) {
  writePlugin("echo 'cannot start' >&2; exit 3");
  startDeck();
  ASSERT_TRUE(runUntil([&] { return said("before it registered"); }, 15s)) << output;
  EXPECT_TRUE(said("The plugin exited with status 3 before it registered.")) << output;
  EXPECT_TRUE(said("plugin: cannot start")) << output;
  EXPECT_TRUE(said("open http://127.0.0.1:")) << output;
  kill(deck->pid(), SIGTERM);
  ASSERT_TRUE(runUntil([&] { return exitStatus.has_value(); }, 10s)) << output;
  EXPECT_EQ(describeExit(*exitStatus), "exited with status 0");
}

TEST_F(VirtualDeckBinaryTest, SaysInAWholeSentenceThatASignalKilledThePlugin) {
  writePlugin("kill -9 $$");
  startDeck();
  ASSERT_TRUE(runUntil([&] { return said("before it registered"); }, 15s)) << output;
  EXPECT_TRUE(said("The plugin was killed by signal 9 (Killed) before it registered.")) << output;
}

TEST_F(VirtualDeckBinaryTest, FirstLineSaysWhenTheDefaultPortIsTaken) {
  writePlugin("sleep 120");
  // Port 8787 is held here, bound as the deck binds it (address reuse on),
  // so that connections of a demo that just ended, waiting out their close,
  // do not keep it from this holder while the deck could take it. Someone
  // else listening there may be the same test in another stage's run, which
  // lets it go when it ends: it is taken here once free. Held elsewhere for
  // all that time, it stays taken for the deck too.
  boost::asio::ip::tcp::acceptor holder(io);
  boost::asio::ip::tcp::endpoint wanted(boost::asio::ip::address_v4::loopback(), 8787);
  auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    boost::system::error_code ec;
    holder.open(wanted.protocol(), ec);
    if (!ec) holder.set_option(boost::asio::socket_base::reuse_address(true), ec);
    if (!ec) holder.bind(wanted, ec);
    if (!ec) holder.listen(1, ec);
    if (!ec || std::chrono::steady_clock::now() > until) break;
    holder.close(ec);
    std::this_thread::sleep_for(20ms);
  }
  startDeck({});
  ASSERT_TRUE(runUntil([&] { return said("\n"); }, 15s)) << output;
  std::string first = output.substr(0, output.find('\n'));
  EXPECT_TRUE(std::regex_match(
      first, std::regex(R"(virtual-deck: open http://127\.0\.0\.1:\d+/ \(port 8787 is taken\))")))
      << first;
  EXPECT_EQ(first.find(":8787/"), std::string::npos) << first;
}

TEST_F(VirtualDeckBinaryTest, RestartEndsAPluginThatDidNotRegisterAndStartsItTheSameWay) {
  // exec keeps the shell's process id for sleep, so the printed pid is that of the process the
  // deck has to end.
  writePlugin("echo \"pid $$ args $*\" >&2; exec sleep 120");
  startDeck();
  ASSERT_TRUE(runUntil([&] { return said("did not register within 10 s"); }, 20s)) << output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex("open http://127\\.0\\.0\\.1:(\\d+)/")));
  const auto port = static_cast<uint16_t>(std::stoi(m[1].str()));
  const std::string host = "127.0.0.1:" + m[1].str();
  ASSERT_TRUE(std::regex_search(output, m, std::regex("pid (\\d+) (args .*)\n"))) << output;
  pid_t first = std::stoi(m[1].str());
  std::string firstArgs = m[2].str();

  // What the page's *Restart plugin* sends.
  boost::asio::io_context client;
  // These calls block the test's thread, which works because the deck answers from its own
  // process.
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> page(client);
  page.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
  // The decorator is applied when handshake builds the request, so it has to be set before that.
  // It adds the Origin header a browser would send for a page of this host.
  page.set_option(boost::beast::websocket::stream_base::decorator(
      [host](boost::beast::websocket::request_type& req) {
        req.set(boost::beast::http::field::origin, "http://" + host);
      }));
  page.handshake(host, "/ws");
  page.write(boost::asio::buffer(std::string(R"({"type":"plugin","action":"restart"})")));

  // The pattern wants a space and "args" after the number, so the deck's own "(pid N)" message is
  // not counted as a start.
  std::regex second("pid (\\d+) (args .*)\n");
  auto secondStart = [&] {
    auto all = std::sregex_iterator(output.begin(), output.end(), second);
    return std::distance(all, std::sregex_iterator()) >= 2;
  };
  ASSERT_TRUE(runUntil(secondStart, 10s)) << output;
  auto it = std::sregex_iterator(output.begin(), output.end(), second);
  ++it;
  EXPECT_NE(std::stoi((*it)[1].str()), first);
  EXPECT_EQ((*it)[2].str(), firstArgs) << "the same command line";
  EXPECT_TRUE(processGone(first));
  EXPECT_TRUE(said("Ending the plugin (pid " + std::to_string(first) + ") to start it again."))
      << output;
}

// A signal the shell ignores stays ignored in the sleep it starts, so SIGTERM ends neither of
// them. The deck has to fall back on SIGKILL and reach the grandchild as well.
TEST_F(VirtualDeckBinaryTest, EndsAPluginThatNeverRegistersAndIgnoresSigterm) {
  // The plugin and the child it starts both ignore SIGTERM.
  writePlugin("trap '' TERM; sleep 120 & echo \"child $!\" >&2; env >&2; wait; wait");
  startDeck();
  ASSERT_TRUE(runUntil([&] { return said("did not register within 10 s"); }, 20s)) << output;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(output, m, std::regex("child (\\d+)"))) << output;
  pid_t grandchild = std::stoi(m[1].str());
  std::string dir = runDir();
  ASSERT_FALSE(dir.empty()) << output;
  // The plugin's environment points the player into the run directory.
  EXPECT_TRUE(said("APPLEMUSIC_SIM_STATE=" + dir + "/state")) << output;
  EXPECT_TRUE(fs::is_directory(dir));

  kill(deck->pid(), SIGTERM);
  ASSERT_TRUE(runUntil([&] { return exitStatus.has_value(); }, 10s)) << output;
  EXPECT_EQ(describeExit(*exitStatus), "exited with status 0") << output;
  // The grandchild is not the deck's direct child, so the deck's exit alone does not prove that it
  // is gone.
  EXPECT_TRUE(runUntil([&] { return processGone(grandchild); }, 5s));
  EXPECT_FALSE(fs::exists(dir));
}

// Processes whose command line mentions `text`.
std::vector<std::string> processesMentioning(const std::string& text) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    // A process that ends while it is read fails the read with ESRCH, which
    // the stream buffer throws: such a process mentions nothing any more.
    std::string cmdline;
    try {
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.find(text) != std::string::npos && !processGone(std::stoi(name)))
      found.push_back(name + ": " + cmdline);
  }
  return found;
}

TEST_F(VirtualDeckBinaryTest, StartsThePluginAgainOnTheDemoPlayersBusAndEndsThemAll) {
  writePlugin("echo \"bus [$DBUS_SESSION_BUS_ADDRESS]\" >&2; exec sleep 120");
  const std::string music = root + "/music";
  fs::create_directories(music);
  // mpv takes a file it cannot play as a playlist entry and stays idle.
  std::ofstream(music + "/track.wav") << "not really audio";
  startDeck({"--port", "0", "--mpris", music, "--start-mpris-player"});
  // Group 1 stops before the comma, so the address can be compared without the guid, which is not
  // known beforehand.
  std::regex onPrivateBus("bus \\[(unix:path=[^,\\]]*/bus),guid=[0-9a-f]+\\]");
  std::smatch m;
  ASSERT_TRUE(runUntil([&] { return std::regex_search(output, m, onPrivateBus); }, 20s)) << output;
  const std::string dir = runDir();
  ASSERT_FALSE(dir.empty()) << output;
  EXPECT_EQ(m[1].str(), "unix:path=" + dir + "/bus");
  EXPECT_TRUE(said("Ending the plugin (pid ")) << output;
  EXPECT_TRUE(said("to start it again on the private bus.")) << output;
  ASSERT_TRUE(runUntil([&] { return said("tracks, looping."); }, 10s)) << output;
  EXPECT_EQ(processesMentioning(dir + "/bus").size(), 1u) << "dbus-daemon";
  // The deck's own arguments hold the music directory, so a search for that alone would count the
  // deck too; the track's name singles out the player.
  EXPECT_EQ(processesMentioning(music + "/track.wav").size(), 1u) << "mpv";

  kill(deck->pid(), SIGTERM);
  ASSERT_TRUE(runUntil([&] { return exitStatus.has_value(); }, 10s)) << output;
  EXPECT_EQ(describeExit(*exitStatus), "exited with status 0") << output;
  // The deck's arguments, the track and the bus path all contain root, so one search covers the
  // deck, the player and the bus.
  EXPECT_TRUE(runUntil([&] { return processesMentioning(root).empty(); }, 5s));
  EXPECT_TRUE(processesMentioning(dir).empty());
}

}  // namespace
}  // namespace deck
