// Which streams a volume press moves: the process rule first, the name
// rule only where the process cannot tell, over a fake process table.
#include "mpris/stream_match.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// pid -> (name, parent).
class FakeProcesses : public platform::ProcessTable {
 public:
  std::map<pid_t, std::pair<std::string, pid_t>> table;
  std::optional<std::string> nameOf(pid_t pid) const override {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second.first;
  }
  std::optional<pid_t> parentOf(pid_t pid) const override {
    auto it = table.find(pid);
    if (it == table.end()) return std::nullopt;
    return it->second.second;
  }
};

TEST(StreamMatchTest, ProcessThenNameWhereTheProcessCannotTell) {
  FakeProcesses p;
  p.table = {{1, {"systemd", 0}},         {100, {"browser", 1}},  {101, {"audio", 100}},
             {102, {"gpu", 100}},         {103, {"worker", 102}}, {200, {"browser", 1}},
             {300, {"xdg-dbus-proxy", 1}}};
  auto stream = [](uint32_t index, pid_t pid, std::vector<std::string> ids = {},
                   std::string name = "") {
    return StreamIdentity{index, pid, std::move(ids), std::move(name)};
  };
  struct Case {
    const char* what;
    StreamOwner owner;
    std::vector<StreamIdentity> streams;
    StreamRule rule;
    std::vector<uint32_t> moved;
  };
  const Case cases[] = {
      {"its own process and every descendant",
       {"b", 100, "browser"},
       {stream(1, 100), stream(2, 101), stream(3, 103), stream(4, 200, {}, "browser")},
       StreamRule::kProcess,
       {1, 2, 3}},
      {"a second instance's stream never moves by name",
       {"b", 200, "browser"},
       {stream(1, 100, {}, "browser"), stream(2, 101, {"browser"})},
       StreamRule::kNone,
       {}},
      {"a stream whose process is not ours matches by app id or name, any case",
       {"s", 200, "org.example.App"},
       {stream(1, 4000, {"org.example.app"}), stream(2, 0, {}, "ORG.EXAMPLE.APP"),
        stream(3, 4001, {"other"}), stream(4, 100, {"org.example.App"})},
       StreamRule::kName,
       {1, 2}},
      {"behind a proxy any stream may match by name",
       {"s", 300, "browser"},
       {stream(1, 100, {}, "browser"), stream(2, 300), stream(3, 4000, {"browser"})},
       StreamRule::kName,
       {1, 3}},
      {"an unknown process: by name",
       {"s", 0, "browser"},
       {stream(1, 100, {}, "browser")},
       StreamRule::kName,
       {1}},
      {"no DesktopEntry: nothing by name",
       {"s", 4002, ""},
       {stream(1, 4000, {}, ""), stream(2, 0)},
       StreamRule::kNone,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StreamMatch m = matchStreams(c.owner, c.streams, p);
    EXPECT_EQ(m.rule, c.rule);
    EXPECT_EQ(m.streams, c.moved);
  }
}

TEST(StreamMatchTest, DiagnosticLineSaysWhichRule) {
  StreamOwner owner{"org.mpris.MediaPlayer2.x", 42, "x.desktop"};
  EXPECT_EQ(describeMatch(owner, {StreamRule::kProcess, {1, 2}}),
            "Volume of org.mpris.MediaPlayer2.x: 2 streams of process 42 and its children");
  EXPECT_EQ(describeMatch(owner, {StreamRule::kName, {7}}),
            "Volume of org.mpris.MediaPlayer2.x: 1 stream by name (x.desktop)");
  EXPECT_EQ(describeMatch(owner, {}),
            "Volume of org.mpris.MediaPlayer2.x: no stream of process 42; MPRIS Volume");
}

TEST(StreamMatchTest, SystemTableKnowsThisProcessAndItsParent) {
  const platform::ProcessTable& t = platform::systemProcessTable();
  EXPECT_TRUE(t.nameOf(::getpid()).has_value());
  EXPECT_EQ(t.parentOf(::getpid()), ::getppid());
  EXPECT_TRUE(platform::isSelfOrDescendant(t, ::getpid(), ::getppid()));
  EXPECT_FALSE(platform::isSelfOrDescendant(t, ::getppid(), ::getpid()));
  EXPECT_FALSE(t.nameOf(4194999).has_value());  // above any pid_max
}

}  // namespace
