// Which streams a volume press moves: the process rule first, the name
// rule only where the process cannot tell, over a fake process table; the
// verdicts kept from press to press, and when they go.
#include "mpris/stream_match.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

// `start` is 1 unless a test sets it, so any other value marks a process that came later, perhaps
// under a used pid.
struct FakeProcess {
  std::string name;
  pid_t parent = 0;
  uint64_t start = 1;
};

// pid -> its process; counts the reads, as /proc would be read.
class FakeProcesses : public platform::ProcessTable {
 public:
  std::map<pid_t, FakeProcess> table;
  mutable int reads = 0;
  std::optional<std::string> nameOf(pid_t pid) const override {
    const FakeProcess* p = find(pid);
    if (!p) return std::nullopt;
    return p->name;
  }
  std::optional<pid_t> parentOf(pid_t pid) const override {
    const FakeProcess* p = find(pid);
    if (!p) return std::nullopt;
    return p->parent;
  }
  std::optional<uint64_t> startTimeOf(pid_t pid) const override {
    const FakeProcess* p = find(pid);
    if (!p) return std::nullopt;
    return p->start;
  }

 private:
  // The single way into `table`, so that a lookup of any fact counts as one read, a miss included.
  const FakeProcess* find(pid_t pid) const {
    ++reads;
    auto it = table.find(pid);
    return it == table.end() ? nullptr : &it->second;
  }
};

// A stream as the server tells of it, its process looked up in `p` then.
StreamIdentity told(const FakeProcesses& p, uint32_t index, pid_t pid,
                      std::vector<std::string> ids = {}, std::string name = "") {
  StreamIdentity s{index, pid, std::move(ids), std::move(name), std::nullopt};
  // Fixes the start time now: if the table changes later, the stream still carries the old one,
  // which is how a reused pid is noticed.
  identify(s, p);
  return s;
}

// The pointers lead into `streams`, so they hold only until that vector grows or goes away; the
// tests build them anew for each press.
std::vector<const StreamIdentity*> all(const std::vector<StreamIdentity>& streams) {
  std::vector<const StreamIdentity*> pointers;
  for (const StreamIdentity& s : streams) pointers.push_back(&s);
  return pointers;
}

TEST(StreamMatchTest, ProcessThenNameWhereTheProcessCannotTell) {
  FakeProcesses p;
  // 103 is a grandchild of 100 by way of 102, which takes the walk past one level. 200 is a second
  // instance with the same name, and 300 is the proxy that can't tell.
  p.table = {{1, {"systemd", 0}},         {100, {"browser", 1}},  {101, {"audio", 100}},
             {102, {"gpu", 100}},         {103, {"worker", 102}}, {200, {"browser", 1}},
             {300, {"xdg-dbus-proxy", 1}}};
  auto stream = [&](uint32_t index, pid_t pid, std::vector<std::string> ids = {},
                    std::string name = "") { return told(p, index, pid, ids, name); };
  struct Case {
    const char* what;
    StreamOwner owner;
    std::vector<StreamIdentity> streams;
    StreamRule rule;
    std::vector<uint32_t> moved;
  };
  // In the first case stream 4 has the right name but comes from 200, and since 1, 2 and 3 match
  // by process, names are never tried. In the third, 4000 is not in the table and 0 is no process,
  // so streams 1 and 2 go by name; stream 4 has the right id too, but its process 100 is alive and
  // not the player's. In the last, 4002 is unknown, which would allow any name, but an empty
  // DesktopEntry matches none.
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
    // A new matcher for each case, so that no verdict carries over from the one before.
    StreamMatcher matcher(p);
    StreamMatch m = matcher.match(c.owner, all(c.streams));
    EXPECT_EQ(m.rule, c.rule);
    EXPECT_EQ(m.streams, c.moved);
  }
}

// A press beside many streams of other programs: the first judges each
// stream once (walking its ancestry); the next ones read only the player's
// process and the streams that match.
TEST(StreamMatchTest, KeptVerdictsSpareTheWalk) {
  FakeProcesses p;
  p.table = {{1, {"systemd", 0}}, {100, {"player", 1}}, {101, {"audio", 100}},
             {2, {"desktop", 1}}};
  std::vector<StreamIdentity> streams = {told(p, 0, 101)};
  // 200 strangers, pids 1000 to 1199, all children of 2 and so outside the player's tree.
  for (pid_t pid = 1000; pid < 1200; ++pid) {
    p.table[pid] = {"other", 2};
    streams.push_back(told(p, static_cast<uint32_t>(pid), pid));
  }
  StreamOwner owner{"org.mpris.MediaPlayer2.player", 100, "player"};
  StreamMatcher matcher(p);
  // Building the streams has already read the table; only the reads of the press are to count.
  p.reads = 0;
  StreamMatch first = matcher.match(owner, all(streams));
  EXPECT_EQ(first.streams, std::vector<uint32_t>{0});
  // At least 600 reads: for each stranger its start time and the climb from it through 2 to 1.
  EXPECT_GE(p.reads, 200 * 3);
  // The 200 strangers and 101; a "no" is kept as well as a "yes".
  EXPECT_EQ(matcher.verdicts(), 201u);
  for (int press = 0; press < 3; ++press) {
    p.reads = 0;
    StreamMatch m = matcher.match(owner, all(streams));
    EXPECT_EQ(m.rule, StreamRule::kProcess);
    EXPECT_EQ(m.streams, std::vector<uint32_t>{0});
    EXPECT_LE(p.reads, 3);  // the player (start time, name), its stream's process
  }
  // 20 new streams: only they are judged.
  for (pid_t pid = 1200; pid < 1220; ++pid) {
    p.table[pid] = {"other", 2};
    streams.push_back(told(p, static_cast<uint32_t>(pid), pid));
  }
  p.reads = 0;
  matcher.match(owner, all(streams));
  // At least 60 reads for the 20 newcomers, and at most 83: four for each of them, and the three
  // of an ordinary press. The 200 strangers judged before must add none.
  EXPECT_GE(p.reads, 20 * 3);
  EXPECT_LE(p.reads, 20 * 4 + 3);
  // Streams gone: their verdicts with them.
  streams.resize(11);
  // Left are the player's stream and those of 1000 to 1009, so 221 verdicts shrink to 11.
  matcher.match(owner, all(streams));
  EXPECT_EQ(matcher.verdicts(), 11u);
}

// When a kept verdict goes, each case from the same first press: the
// player's stream 102 from a grandchild (100 -> 101 -> 102), and a stranger
// 300 whose verdict is "no".
TEST(StreamMatchTest, VerdictsGoWithTheirProcessesOrThePlayer) {
  struct Case {
    const char* what;
    // Applied to the table between the first press and the second; `moved` is what the second must
    // give.
    std::function<void(FakeProcesses&)> change;
    StreamOwner owner;
    bool newStreamFromThe102 = false;  // the server tells of 102's stream again
    std::vector<uint32_t> moved;
  };
  const StreamOwner player{"org.mpris.MediaPlayer2.p", 100, ""};
  // Where 102 becomes a new process, its start time is 7 while the stream still carries 1, so the
  // kept "yes" is withdrawn. Told of again, the stream carries 7, which is a new key, and the
  // climb to 100 succeeds. The stranger's stream keeps start time 1 as well, so its "no" stands
  // though 300 is now a child of 100.
  const Case cases[] = {
      {"nothing changes", [](FakeProcesses&) {}, player, false, {1}},
      // The one change to the rules: the walk alone would now fail.
      {"the middle process ends and 102 is handed to init: still the player's",
       [](FakeProcesses& p) {
         // With 101 gone and 102 under 1, a climb would miss 100. The verdict from the first press
         // holds because 102 still has the same start time.
         p.table.erase(101);
         p.table[102].parent = 1;
       },
       player, false, {1}},
      {"102 ends, its stream stays", [](FakeProcesses& p) { p.table.erase(102); }, player, false,
       {}},
      {"102's id goes to a new process of the player's: not the stream's",
       [](FakeProcesses& p) { p.table[102] = {"new", 100, 7}; }, player, false, {}},
      {"... whose own new stream is",
       [](FakeProcesses& p) { p.table[102] = {"new", 100, 7}; }, player, true, {1}},
      {"the stranger's id goes to a process of the player's: the verdict stands",
       [](FakeProcesses& p) { p.table[300] = {"child", 100, 9}; }, player, false, {1}},
      {"the player restarts under the same id: judged again",
       [](FakeProcesses& p) {
         // The new start time makes the player another process, so the verdicts are dropped; 102,
         // now under 1, then fails the fresh climb.
         p.table[100].start = 5;
         p.table[102].parent = 1;
       },
       player, false, {}},
      {"another player is chosen: judged again",
       [](FakeProcesses& p) { p.table[300].parent = 400; },
       StreamOwner{"org.mpris.MediaPlayer2.q", 400, ""}, false, {2}},
      {"the player's process ends: no process rule, nothing by name",
       [](FakeProcesses& p) { p.table.erase(100); }, player, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeProcesses p;
    p.table = {{1, {"init", 0}},     {100, {"player", 1}}, {101, {"helper", 100}},
               {102, {"audio", 101}}, {300, {"stranger", 1}}, {400, {"other", 1}}};
    std::vector<StreamIdentity> streams = {told(p, 1, 102), told(p, 2, 300)};
    StreamMatcher matcher(p);
    // The precondition of each case: it leaves a "yes" for 102 and a "no" for 300 in the matcher.
    // If it fails, the second press would prove nothing.
    ASSERT_EQ(matcher.match(player, all(streams)).streams, std::vector<uint32_t>{1});
    c.change(p);
    // Reads the changed table, as when the server tells of a stream anew; in the other cases the
    // stream keeps its first start time.
    if (c.newStreamFromThe102) streams[0] = told(p, 1, 102);
    EXPECT_EQ(matcher.match(c.owner, all(streams)).streams, c.moved);
  }
}

TEST(StreamMatchTest, DiagnosticLineSaysWhichRule) {
  StreamOwner owner{"org.mpris.MediaPlayer2.x", 42, "x.desktop"};
  EXPECT_EQ(describeMatch(owner, {StreamRule::kProcess, {1, 2}}),
            "Volume of org.mpris.MediaPlayer2.x: 2 streams of process 42 and its children");
  EXPECT_EQ(describeMatch(owner, {StreamRule::kName, {7}}),
            "Volume of org.mpris.MediaPlayer2.x: 1 stream by name (x.desktop)");
  // An empty StreamMatch holds rule kNone, so the line names the process that had no stream and
  // not the DesktopEntry.
  EXPECT_EQ(describeMatch(owner, {}),
            "Volume of org.mpris.MediaPlayer2.x: no stream of process 42; MPRIS Volume");
}

// Runs against the system's real process table, with this process and its parent as the two whose
// relation is known.
TEST(StreamMatchTest, SystemTableKnowsThisProcessAndItsParent) {
  const platform::ProcessTable& t = platform::systemProcessTable();
  EXPECT_TRUE(t.nameOf(::getpid()).has_value());
  EXPECT_EQ(t.parentOf(::getpid()), ::getppid());
  EXPECT_TRUE(platform::isSelfOrDescendant(t, ::getpid(), ::getppid()));
  // The same pair the other way round: a parent must not count as its child's descendant.
  EXPECT_FALSE(platform::isSelfOrDescendant(t, ::getppid(), ::getpid()));
  std::optional<uint64_t> started = t.startTimeOf(::getpid());
  ASSERT_TRUE(started.has_value());
  // If the parent's start time can't be read, the largest value takes its place, so the check
  // fails instead of passing unnoticed. Equal times are allowed.
  EXPECT_LE(t.startTimeOf(::getppid()).value_or(~0ull), *started);  // the parent first
  // Two reads must agree exactly, since `sameProcess` compares start times for equality; a value
  // that drifted would drop every match.
  EXPECT_EQ(t.startTimeOf(::getpid()), started);
  EXPECT_FALSE(t.nameOf(4194999).has_value());  // above any pid_max
  EXPECT_FALSE(t.startTimeOf(4194999).has_value());
}

}  // namespace
