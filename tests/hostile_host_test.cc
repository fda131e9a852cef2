// The real binary against a host that breaks the WebSocket protocol and
// sends hostile JSON: each row is one connection, and the plugin must either
// stay connected and answer the next valid event, or end with status 0 (once
// open) or report the failed connection and stay up (before open). Every
// row's outcome, time and the plugin's peak resident memory are printed as
// a table.
//
// PLUGIN_TIME_SCALE stretches every time limit (the Valgrind stage sets
// it); HOSTILE_SKIP_SLOW_ROWS=1 leaves out the rows that take many seconds.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host_server.h"
#include "json/json.h"
#include "plugin_process.h"
#include "process_memory.h"
#include "raw_host.h"

namespace {

using namespace std::chrono_literals;
using platform::Json;
using Ms = std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// An int64_t, so that sizes such as 40 * kMiB and differences of memory figures, which may be
// negative, are worked out as signed 64-bit values.
constexpr int64_t kMiB = 1 << 20;
// The plugin's own words on standard error. The reason follows this text directly, so a row can
// look for kClosedLine plus a reason as one piece; a change of wording in the plugin has to be
// repeated here.
constexpr const char* kClosedLine = "Websocket closed with reason: ";
constexpr const char* kNotUtf8 = "The WebSocket frame payload was not valid utf8";
// Printed when the connection never opened. runRow waits for it in the kFailsStaysUp rows and
// treats kClosedLine in the same output as a problem.
constexpr const char* kFailedLine = "The socket could not be opened due to the error ";
constexpr const char* kPlay = "com.tarvix.applemusic.play";

Ms scaled(Ms d) { return Ms(static_cast<int64_t>(d.count() * HostServer::timeScale())); }

// An empty PLUGIN_WRAPPER counts as not set. Besides the memory checks, this decides which signal
// runRow uses to end a plugin that is still up.
bool underWrapper() {
  const char* wrapper = std::getenv("PLUGIN_WRAPPER");
  return wrapper && *wrapper;
}

// Both an empty value and "0" leave the slow rows in; any other text drops them.
bool skipSlowRows() {
  const char* skip = std::getenv("HOSTILE_SKIP_SLOW_ROWS");
  return skip && *skip && std::string(skip) != "0";
}

// Peak figures mean what they say only for the plain binary: AddressSanitizer
// adds shadow memory and quarantine, and a wrapper (Valgrind) is measured
// instead of the plugin.
bool memoryFiguresMeaningful() { return kMemoryFiguresAreMeaningful && !underWrapper(); }

// Samples the child's high-water mark every 2 ms, so the figure survives the
// child's exit (a reaped child has no status file left to read).
class PeakMemorySampler {
 public:
  explicit PeakMemorySampler(pid_t pid) : pid_(pid), thread_([this] { loop(); }) {}
  ~PeakMemorySampler() { stop(); }
  // May be called twice: runRow stops the sampler itself and the destructor calls this again, when
  // the thread is no longer joinable. The sampling thread sees the flag after its current 2 ms
  // sleep at the latest.
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Takes a sample on the caller's thread first, so the result covers the time up to this call and
  // not just up to the thread's last round. It is -1 while no reading has succeeded.
  int64_t peak() {
    sample();
    return peak_;
  }

 private:
  void sample() {
    int64_t now = processStatusBytes("VmHWM", std::to_string(pid_));
    // The sampling thread and callers of peak() can be here together, so the maximum is raised by
    // compare-and-exchange: when another thread got in first, seen is reloaded and compared again.
    // A lower or failed reading never replaces a higher one.
    int64_t seen = peak_.load();
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  void loop() {
    while (!stop_) {
      sample();
      std::this_thread::sleep_for(2ms);
    }
  }
  pid_t pid_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> peak_{-1};
  // Has to stay the last member. Members are initialized in the order declared and the thread runs
  // loop() at once, so pid_, stop_ and peak_ must already exist.
  std::thread thread_;
};

std::string event(const std::string& name, const std::string& context,
                  const std::string& action = kPlay, const std::string& payload = "{}") {
  return R"({"event":")" + name + R"(","action":")" + action + R"(","context":")" + context +
         R"(","payload":)" + payload + "}";
}

std::string willAppear(const std::string& context) { return event("willAppear", context); }

enum class HostOutcome { kAnswers, kExits, kFailsStaysUp };

const char* outcomeName(HostOutcome o) {
  switch (o) {
    case HostOutcome::kAnswers:
      return "answers";
    case HostOutcome::kExits:
      return "exits 0";
    case HostOutcome::kFailsStaysUp:
      return "fails, up";
  }
  return "?";
}

// One connection as a row sees it: the raw host, the plugin, and what the
// client sent back.
struct Conn {
  RawHost host;
  std::optional<PluginProcess> plugin;
  // Collected as text and not asserted on the spot, because rows run on worker threads; the test
  // reports them after all workers are joined.
  std::vector<std::string> problems;
  std::vector<std::string> pongs;
  std::optional<int> clientCloseCode;
  bool echoClose = true;   // answer the client's close frame and end TCP, as a server does
  bool closeSent = false;  // a close frame went out from this side
  PeakMemorySampler* memory = nullptr;  // sampled once more before each check for an end

  void problem(std::string text) { problems.push_back(std::move(text)); }

  bool send(const std::string& bytes) {
    // The low four bits of a frame's first byte are its opcode. Noting a close sent from here
    // keeps next() from answering the client's close frame with a second one.
    if (!bytes.empty() && (bytes[0] & 0x0f) == kOpClose) closeSent = true;
    if (host.write(bytes)) return true;
    problem("write failed");
    return false;
  }
  bool sendText(const std::string& text) { return send(buildFrame(kOpText, text)); }
  bool sendBinary(const std::string& data) { return send(buildFrame(kOpBinary, data)); }

  // The next frame from the client; pongs and the close frame are noted.
  std::optional<RawHost::Frame> next(Ms timeout) {
    // Every read of a client frame in this struct goes through here, so pongs and the close code
    // are gathered whichever wait happens to be running.
    std::optional<RawHost::Frame> frame = host.readFrame(timeout);
    if (!frame) return frame;
    if (frame->opcode == kOpPong) pongs.push_back(frame->payload);
    // Only the client's first close frame counts; a later one changes neither the code nor the
    // connection.
    if (frame->opcode == kOpClose && !clientCloseCode) {
      clientCloseCode = frame->closeCode();
      if (echoClose) {
        if (!closeSent) {
          closeSent = true;
          // 1005 stands for a close frame that carried no code and must not be sent itself, so the
          // answer then uses 1000. Any other code is echoed: 1002 is answered with 1002.
          host.write(buildCloseFrame(uint16_t(*clientCloseCode == 1005 ? 1000 : *clientCloseCode)),
                     1s);
        }
        // Also reached when this side sent its close first: the client's frame is then the answer,
        // and ending TCP is all that is left to do.
        host.shutdownTcp();
      }
    }
    return frame;
  }

  // Waits for the plugin's "setState" command for `context`, in a binary
  // frame; other commands are passed over.
  bool waitForAnswer(const std::string& context, Ms timeout = scaled(10s)) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      auto frame = next(std::chrono::duration_cast<Ms>(deadline - Clock::now()));
      // No frame ends the wait at once, even if time is left.
      if (!frame) return false;
      // The plugin sends its commands in binary frames; pongs and a close frame were already noted
      // by next().
      if (frame->opcode != kOpBinary) continue;
      Json command = platform::parseJson(frame->payload).value_or(Json());
      if (command.value("event", "") == "setState" && command.value("context", Json()) == context)
        return true;
    }
    return false;
  }

  // For use inside a row's hostile function: a missing answer is recorded and the row goes on, so
  // the final check with "c1" still runs.
  void expectAnswer(const std::string& context) {
    if (!waitForAnswer(context)) problem("no setState for " + context);
  }

  // Reads (and so lets the client's frames in) until the plugin has ended.
  std::optional<int> waitForExit(Ms timeout) {
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      next(20ms);
      // Sampled before asking whether the plugin still runs, since its status file cannot be read
      // once it has been reaped.
      if (memory) memory->peak();
      if (!plugin->running()) break;
      // With the connection over there is nothing left for next() to wait for, so this short sleep
      // keeps the loop from spinning until the process is gone.
      if (host.ended()) std::this_thread::sleep_for(5ms);
    }
    // Does not wait any further. An empty result means the plugin outlived the timeout, which
    // runRow shows as "still up".
    return plugin->waitForExit(0ms);
  }
};

struct HostileRow {
  const char* name;
  HostOutcome expected;
  std::function<void(Conn&)> hostile;
  // The status code of the client's close frame, for rows where it closes.
  std::optional<int> closeCode = std::nullopt;
  // How long the outcome may take, before scaling.
  Ms bound = 5s;
  // Text the plugin's standard error must hold.
  std::string log = "";
  // Peak resident memory allowed above the idle figure.
  int64_t memoryAbove = 64 * kMiB;
  // False: `hostile` plays the opening handshake itself.
  bool handshake = true;
  // Marks a row that HOSTILE_SKIP_SLOW_ROWS leaves out; it has no effect on how the row runs.
  bool slow = false;
};

// What runRow hands back for the table and the checks. A row that failed before its hostile part
// keeps observed empty and peak at -1, which is printed as "-" and left out of the memory check.
struct Result {
  std::string observed;
  std::optional<int> closeCode;
  double seconds = 0;
  int64_t peak = -1;
  std::vector<std::string> problems;
};

std::string pluginPort(const RawHost& host) { return std::to_string(host.port()); }

Result runRow(const HostileRow& row) {
  Result r;
  Conn c;
  auto fail = [&](std::string text) {
    c.problem(std::move(text));
    r.problems = c.problems;
    return r;
  };
  if (c.host.port() == 0) return fail("no listening socket");
  c.plugin.emplace(std::vector<std::string>{"-port", pluginPort(c.host), "-pluginUUID", "u",
                                            "-registerEvent", "registerPlugin", "-info", "{}"});
  if (!c.plugin->started()) return fail("plugin did not start");
  PeakMemorySampler memory(c.plugin->pid());
  c.memory = &memory;
  if (!c.host.accept(scaled(10s))) return fail("no connection");

  if (row.handshake) {
    std::optional<std::string> request = c.host.readRequest(scaled(10s));
    if (!request) return fail("no handshake request");
    c.host.write(RawHost::handshakeResponse(*request));
    auto registration = c.next(scaled(10s));
    Json document =
        registration ? platform::parseJson(registration->payload).value_or(Json()) : Json();
    if (!registration || registration->opcode != kOpBinary ||
        document != Json{{"event", "registerPlugin"}, {"uuid", "u"}})
      return fail("no registration");
  }

  memory.peak();
  auto start = Clock::now();
  row.hostile(c);
  Ms bound = scaled(row.bound);
  switch (row.expected) {
    case HostOutcome::kAnswers: {
      if (c.sendText(willAppear("c1")) && c.waitForAnswer("c1", bound)) {
        r.observed = outcomeName(HostOutcome::kAnswers);
        r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        r.peak = memory.peak();
        // Ends like every row ends: the close the host starts ends the plugin.
        c.send(buildCloseFrame(1000, "done"));
        std::optional<int> status = c.waitForExit(scaled(10s));
        if (status != 0) c.problem("no exit 0 after the closing handshake");
        if (c.plugin->stderrText().find(std::string(kClosedLine) + "done") == std::string::npos)
          c.problem("no close line with the reason");
      } else {
        r.observed = c.plugin->running() ? "no answer" : "ended";
      }
      break;
    }
    case HostOutcome::kExits: {
      std::optional<int> status = c.waitForExit(bound);
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      r.observed = !status        ? "still up"
                   : *status == 0 ? "exits 0"
                                  : "status " + std::to_string(*status);
      if (status && c.plugin->stderrText().find(kClosedLine) == std::string::npos)
        c.problem("no close line");
      break;
    }
    case HostOutcome::kFailsStaysUp: {
      bool failed = c.plugin->waitForStderr(kFailedLine, bound);
      r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
      // Still there a while later: a failed attempt does not end the process.
      std::this_thread::sleep_for(scaled(500ms));
      bool up = c.plugin->running();
      r.observed = failed && up ? "fails, up"
                   : failed     ? "fails, ended"
                   : up         ? "no failure"
                                : "ended";
      if (c.plugin->stderrText().find(kClosedLine) != std::string::npos)
        c.problem("close line without an open connection");
      break;
    }
  }
  if (r.peak < 0) r.peak = memory.peak();
  if (c.plugin->running()) {
    // Valgrind reports (and checks for leaks) only on an orderly end.
    c.plugin->kill(underWrapper() ? SIGTERM : SIGKILL);
    c.plugin->waitForExit(scaled(10s));
  }
  memory.stop();
  r.closeCode = c.clientCloseCode;
  if (r.observed != outcomeName(row.expected))
    c.problem("expected " + std::string(outcomeName(row.expected)));
  if (row.closeCode && c.clientCloseCode != row.closeCode)
    c.problem("client closed with " +
              (c.clientCloseCode ? std::to_string(*c.clientCloseCode) : std::string("nothing")) +
              ", expected " + std::to_string(*row.closeCode));
  if (!row.log.empty() && c.plugin->stderrText().find(row.log) == std::string::npos)
    c.problem("standard error lacks \"" + row.log + "\"");
  r.problems = c.problems;
  return r;
}

// ---------------------------------------------------------------------------
// The rows.

std::string text(int opcode, std::string payload, bool fin = true, int rsv = 0) {
  // The helper for frames with reserved bits, which the three-argument buildFrame does not take.
  // rsv holds the bits as a number: 4 is RSV1 alone, and 3 is RSV2 and RSV3 together.
  FrameSpec spec;
  spec.opcode = opcode;
  spec.payload = std::move(payload);
  spec.fin = fin;
  spec.rsv = rsv;
  return buildFrame(spec);
}

// `message` as a text message in fragments of `size` bytes, with `between`
// written after every fragment but the last.
std::string fragmented(const std::string& message, size_t size, const std::string& between = "",
                       int opcode = kOpText) {
  std::string out;
  // Only the first piece carries the opcode and only the last has FIN set. An 88-byte message with
  // size 40 gives pieces of 40, 40 and 8 bytes. An empty message gives no frame at all.
  for (size_t at = 0; at < message.size(); at += size) {
    bool last = at + size >= message.size();
    out += buildFrame(at == 0 ? opcode : kOpContinuation, message.substr(at, size), last);
    if (!last) out += between;
  }
  return out;
}

// nested(2) is "[[]]"; a depth of 100000 makes 200000 bytes of valid JSON, small in size but deep
// enough to exhaust the stack of a parser that recurses without a limit.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Sends each text (alternately as a text and a binary frame); the row then
// checks that the next valid event is answered.
std::function<void(Conn&)> sendAll(std::vector<std::string> messages) {
  // The messages are captured by value because the function runs long after rows() has returned.
  return [messages](Conn& c) {
    for (size_t i = 0; i < messages.size(); ++i) {
      // Stops at the first failed write, which send() has already recorded as a problem.
      if (i % 2 == 0 ? !c.sendText(messages[i]) : !c.sendBinary(messages[i])) return;
    }
  };
}

std::vector<HostileRow> rows() {
  std::vector<HostileRow> t;
  const std::string ping125(125, 'p');

  t.push_back({"idle: valid event only", HostOutcome::kAnswers, [](Conn&) {}});

  // Fragmentation and control frames.
  t.push_back({"message in 1-byte fragments, pings between", HostOutcome::kAnswers, [](Conn& c) {
                 std::string message = willAppear("c0");
                 if (!c.send(fragmented(message, 1, buildFrame(kOpPing, "between")))) return;
                 c.expectAnswer("c0");
                 if (c.pongs.size() != message.size() - 1)
                   c.problem(std::to_string(c.pongs.size()) + " pongs for " +
                             std::to_string(message.size() - 1) + " pings");
               }});
  t.push_back({"ping with a 125-byte payload", HostOutcome::kAnswers, [ping125](Conn& c) {
                 if (!c.send(buildFrame(kOpPing, ping125))) return;
                 auto deadline = Clock::now() + scaled(5s);
                 while (c.pongs.empty() && Clock::now() < deadline) c.next(50ms);
                 if (c.pongs.size() != 1 || c.pongs[0] != ping125) c.problem("no matching pong");
               }});
  t.push_back({"1000 pings in a row", HostOutcome::kAnswers, [](Conn& c) {
                 std::string pings;
                 for (int i = 0; i < 1000; ++i) pings += buildFrame(kOpPing, std::to_string(i));
                 if (!c.send(pings)) return;
                 auto deadline = Clock::now() + scaled(10s);
                 while (c.pongs.size() < 1000 && Clock::now() < deadline) c.next(50ms);
                 if (c.pongs.size() != 1000 || c.pongs.back() != "999")
                   c.problem(std::to_string(c.pongs.size()) + " pongs for 1000 pings");
               }});
  t.push_back({"unsolicited pong", HostOutcome::kAnswers,
               [](Conn& c) { c.send(buildFrame(kOpPong, "unasked")); }});
  t.push_back({"binary message in 3 fragments", HostOutcome::kAnswers, [](Conn& c) {
                 if (c.send(fragmented(willAppear("c0"), 40, "", kOpBinary))) c.expectAnswer("c0");
               }});
  t.push_back({"RSV1 set (no extension agreed)", HostOutcome::kExits,
               [](Conn& c) { c.send(text(kOpText, willAppear("c0"), true, 4)); }, 1002});
  t.push_back({"RSV2+RSV3 set on a ping", HostOutcome::kExits,
               [](Conn& c) { c.send(text(kOpPing, "x", true, 3)); }, 1002});
  t.push_back({"reserved data opcode 3", HostOutcome::kExits,
               [](Conn& c) { c.send(buildFrame(kOpReservedData, "x")); }, 1002});
  t.push_back({"reserved control opcode 0xB", HostOutcome::kExits,
               [](Conn& c) { c.send(buildFrame(kOpReservedControl, "x")); }, 1002});
  t.push_back({"fragmented ping (FIN clear)", HostOutcome::kExits,
               [](Conn& c) { c.send(buildFrame(kOpPing, "half", false)); }, 1002});
  t.push_back({"ping with a 126-byte payload", HostOutcome::kExits,
               [](Conn& c) { c.send(buildFrame(kOpPing, std::string(126, 'p'))); }, 1002});
  t.push_back({"continuation with no message started", HostOutcome::kExits,
               [](Conn& c) { c.send(buildFrame(kOpContinuation, willAppear("c0"))); }, 1002});
  t.push_back({"new text frame inside a fragmented message", HostOutcome::kExits,
               [](Conn& c) {
                 c.send(buildFrame(kOpText, "{\"event\":", false) + buildFrame(kOpText, "\"x\"}"));
               },
               1002});
  // The log names the fault the connection was failed for, whether or not
  // the host ends TCP after the client's close frame.
  for (bool hostCloses : {true, false}) {
    t.push_back(
        {hostCloses ? "masked frame from the server" : "masked frame, and the host never ends TCP",
         HostOutcome::kExits,
         [hostCloses](Conn& c) {
           c.echoClose = hostCloses;
           FrameSpec spec;
           spec.payload = willAppear("c0");
           spec.masked = true;
           c.send(buildFrame(spec));
         },
         1002, 5s, std::string(kClosedLine) + "The WebSocket frame was masked"});
  }

  // UTF-8 in text messages.
  for (bool hostCloses : {true, false}) {
    t.push_back({hostCloses ? "invalid UTF-8 text (overlong C0 AF)"
                            : "invalid UTF-8 text, and the host never ends TCP",
                 HostOutcome::kExits,
                 [hostCloses](Conn& c) {
                   c.echoClose = hostCloses;
                   c.sendText(event("willAppear", "bad\xC0\xAF"));
                 },
                 1007, 5s, std::string(kClosedLine) + kNotUtf8});
  }
  t.push_back({"UTF-16 surrogate in UTF-8 (ED A0 80)", HostOutcome::kExits,
               [](Conn& c) { c.sendText(event("willAppear", "bad\xED\xA0\x80")); }, 1007});
  t.push_back({"invalid code point split over fragments", HostOutcome::kExits,
               [](Conn& c) {
                 std::string m = event("willAppear", "bad\xF4\x90\x80\x80");
                 size_t cut = m.find('\xF4') + 1;
                 c.send(buildFrame(kOpText, m.substr(0, cut), false) +
                        buildFrame(kOpContinuation, m.substr(cut)));
               },
               1007});
  t.push_back({"text ending inside a code point", HostOutcome::kExits,
               [](Conn& c) {
                 c.send(buildFrame(kOpText, "{\"a\":\"\xE2\x82", false) +
                        buildFrame(kOpContinuation, "\xE2\x82"));
               },
               1007});
  // The same, but the last fragment is empty: the message still ends inside
  // a code point, and the client must not take it as text.
  t.push_back({"text ending inside a code point, empty last frame", HostOutcome::kExits,
               [](Conn& c) {
                 c.send(buildFrame(kOpText, "{\"a\":\"\xE2\x82", false) +
                        buildFrame(kOpContinuation, ""));
               },
               1007});
  t.push_back({"the same, and the host never answers the close", HostOutcome::kExits,
               [](Conn& c) {
                 c.echoClose = false;
                 c.send(buildFrame(kOpText, "{\"a\":\"\xE2\x82", false) +
                        buildFrame(kOpContinuation, ""));
               },
               1007, 4s, std::string(kClosedLine) + kNotUtf8});
  t.push_back({"valid code point split over fragments", HostOutcome::kAnswers, [](Conn& c) {
                 const std::string context = "c0-\xF0\x9D\x84\x9E";  // U+1D11E
                 std::string m = willAppear(context);
                 size_t cut = m.find('\xF0') + 2;  // two bytes in each fragment
                 if (!c.send(buildFrame(kOpText, m.substr(0, cut), false) +
                             buildFrame(kOpContinuation, m.substr(cut))))
                   return;
                 c.expectAnswer(context);
               }});
  t.push_back({"invalid UTF-8 in a binary frame", HostOutcome::kAnswers,
               [](Conn& c) { c.sendBinary(event("willAppear", "bad\xC0\xAF")); }});

  // Sizes and pace.
  t.push_back({"header declaring 2^62 bytes", HostOutcome::kExits,
               [](Conn& c) {
                 FrameSpec spec;
                 spec.payload = "{\"event\":";
                 spec.declaredLength = uint64_t{1} << 62;
                 c.send(buildFrame(spec));
               },
               1009});
  // A length with the top bit set breaks the framing (1002) and is over the
  // limit (1009); either close is right.
  t.push_back({"header declaring 2^63 (top bit set)", HostOutcome::kExits, [](Conn& c) {
                 FrameSpec spec;
                 spec.payload = "{";
                 spec.declaredLength = uint64_t{1} << 63;
                 c.send(buildFrame(spec));
               }});
  {
    HostileRow big{"40 MiB message in one frame", HostOutcome::kExits,
            [](Conn& c) {
              std::string m = event("willAppear", "big", kPlay,
                                    "{\"pad\":\"" + std::string(40 * kMiB, 'x') + "\"}");
              c.host.write(buildFrame(kOpText, m), scaled(30s));  // may fail once the client closes
            },
            1009, 30s};
    big.memoryAbove = 8 * kMiB;
    t.push_back(big);
  }
  {
    // Fragments are taken in until the message passes the 16 MiB limit: the
    // client holds up to the limit (and its buffer's growth), never 40 MiB.
    HostileRow big{"40 MiB message in 1 MiB fragments", HostOutcome::kExits,
            [](Conn& c) {
              std::string m = event("willAppear", "big", kPlay,
                                    "{\"pad\":\"" + std::string(40 * kMiB, 'x') + "\"}");
              c.host.write(fragmented(m, kMiB), scaled(30s));
            },
            1009, 30s};
    big.memoryAbove = 40 * kMiB;
    t.push_back(big);
  }
  {
    // A message just under the limit is held about five times at the peak:
    // the read buffer, the copy handed on, and the JSON parser's token
    // buffer and the string it makes of it.
    HostileRow big{"15 MiB event (under the limit)", HostOutcome::kAnswers, [](Conn& c) {
              std::string m = event("willAppear", "c0", kPlay,
                                    "{\"pad\":\"" + std::string(15 * kMiB, 'x') + "\"}");
              if (c.host.write(buildFrame(kOpText, m), scaled(30s)))
                c.expectAnswer("c0");
              else
                c.problem("write failed");
            }};
    big.memoryAbove = 96 * kMiB;
    t.push_back(big);
  }
  {
    HostileRow slow{"slow host: 8 bytes at 1/s, then 10 bytes/s", HostOutcome::kAnswers, [](Conn& c) {
               std::string frame = buildFrame(kOpText, willAppear("slow"));
               if (!c.host.writeSlowly(frame.substr(0, 8), 1, 1000ms) ||
                   !c.host.writeSlowly(frame.substr(8), 10, 1000ms)) {
                 c.problem("write failed");
                 return;
               }
               c.expectAnswer("slow");
             }};
    slow.slow = true;
    t.push_back(slow);
  }

  // Endings.
  t.push_back({"close 1000 with a reason", HostOutcome::kExits,
               [](Conn& c) { c.send(buildCloseFrame(1000, "bye now")); }, 1000, 10s,
               std::string(kClosedLine) + "bye now"});
  t.push_back({"close without a payload", HostOutcome::kExits,
               [](Conn& c) { c.send(buildCloseFrame(std::nullopt)); }, 1000, 10s, kClosedLine});
  t.push_back({"close, then silence with TCP open", HostOutcome::kExits,
               [](Conn& c) {
                 c.echoClose = false;
                 c.send(buildCloseFrame(1001, "going"));
               },
               1001, 4s, std::string(kClosedLine) + "going"});
  t.push_back({"close with a 1-byte payload", HostOutcome::kExits,
               [](Conn& c) { c.send(buildFrame(kOpClose, "x")); }, 1002});
  t.push_back({"close with code 1005 on the wire", HostOutcome::kExits,
               [](Conn& c) { c.send(buildCloseFrame(1005, "")); }, 1002});
  t.push_back({"close reason not UTF-8", HostOutcome::kExits,
               [](Conn& c) { c.send(buildCloseFrame(1000, "\xFF\xFE")); }});
  t.push_back({"TCP reset in the middle of a frame", HostOutcome::kExits, [](Conn& c) {
                 c.send(buildFrame(kOpText, willAppear("c0")).substr(0, 20));
                 c.host.pause(100ms);
                 c.host.resetTcp();
               }});
  t.push_back({"TCP end of file in the middle of a frame", HostOutcome::kExits, [](Conn& c) {
                 c.send(buildFrame(kOpText, willAppear("c0")).substr(0, 20));
                 c.host.shutdownTcp();
               }});

  // The opening handshake.
  t.push_back({"end of file inside the handshake answer", HostOutcome::kFailsStaysUp,
               [](Conn& c) {
                 auto request = c.host.readRequest(scaled(10s));
                 if (!request) return c.problem("no request");
                 c.send(RawHost::handshakeResponse(*request).substr(0, 40));
                 c.host.shutdownTcp();
               },
               std::nullopt, 10s, "", 64 * kMiB, /*handshake=*/false});
  t.push_back({"101 with a wrong Sec-WebSocket-Accept", HostOutcome::kFailsStaysUp,
               [](Conn& c) {
                 auto request = c.host.readRequest(scaled(10s));
                 if (!request) return c.problem("no request");
                 c.send(RawHost::handshakeResponse(*request, webSocketAcceptFor("wrong key")));
               },
               std::nullopt, 10s, "", 64 * kMiB, false});
  t.push_back({"TCP reset before the answer", HostOutcome::kFailsStaysUp,
               [](Conn& c) {
                 c.host.readRequest(scaled(10s));
                 c.host.resetTcp();
               },
               std::nullopt, 10s, "", 64 * kMiB, false});
  t.push_back({"answer that is not HTTP", HostOutcome::kFailsStaysUp,
               [](Conn& c) {
                 c.host.readRequest(scaled(10s));
                 c.send(std::string(2000, '\x01'));
               },
               std::nullopt, 10s, "", 64 * kMiB, false});
  t.push_back({"answer and first event in one write", HostOutcome::kAnswers,
               [](Conn& c) {
                 auto request = c.host.readRequest(scaled(10s));
                 if (!request) return c.problem("no request");
                 c.send(RawHost::handshakeResponse(*request) +
                        buildFrame(kOpText, willAppear("c0")));
                 c.expectAnswer("c0");
               },
               std::nullopt, 10s, "", 64 * kMiB, false});

  // Hostile JSON.
  t.push_back({"10^5 nested arrays", HostOutcome::kAnswers, sendAll({nested(100000)})});
  t.push_back({"10^5 nested arrays in a payload", HostOutcome::kAnswers,
               sendAll({event("willAppear", "deep", kPlay, "{\"x\":" + nested(100000) + "}"),
                        event("keyDown", "deep", kPlay, nested(100000))})});
  t.push_back(
      {"huge numbers", HostOutcome::kAnswers,
       sendAll(
           {event("willAppear", "n1", kPlay, "{\"x\":1e400}"),
            R"({"event":"willAppear","action":"com.tarvix.applemusic.play","context":18446744073709551617,"payload":{}})",
            event("keyDown", "n3", kPlay, "{\"userDesiredState\":" + std::string(10000, '7') + "}"),
            R"({"event":"willAppear","action":"com.tarvix.applemusic.play","context":-1e400,"payload":{}})",
            event("keyDown", "n4", kPlay,
                  "{\"isInMultiAction\":1e-400,\"userDesiredState\":-9223372036854775809}")})});
  t.push_back({"wrong top-level shapes", HostOutcome::kAnswers,
               sendAll({"[]", "\"willAppear\"", "5", "null", "true", R"({"event":5})",
                        R"({"event":null})", R"({"event":["willAppear"]})", R"({"event":{}})",
                        std::string("{\"event\":\"willAppear\"\0}", 23), "", "{",
                        std::string(100000, '{')})});
  t.push_back(
      {"wrong types: action, context, payload", HostOutcome::kAnswers,
       sendAll(
           {R"({"event":"willAppear","action":5,"context":"w1","payload":{}})",
            R"({"event":"willAppear","action":"com.tarvix.applemusic.play","context":["w2"],"payload":{}})",
            R"({"event":"willAppear","action":"com.tarvix.applemusic.play","context":"w3","payload":"str"})",
            R"({"event":"willAppear","action":"com.tarvix.applemusic.volume","context":{"a":1},"payload":[1,2]})",
            R"({"event":"willDisappear","action":null,"context":7,"payload":null})",
            R"({"event":"keyDown","action":["com.tarvix.applemusic.play"],"context":"w1","payload":[]})",
            R"({"event":"keyUp","action":true,"context":false,"payload":1.5})",
            R"({"event":"willAppear","action":"com.tarvix.applemusic.play","context":"","payload":{}})"})});
  t.push_back(
      {"wrong types inside payloads", HostOutcome::kAnswers,
       sendAll(
           {event("willAppear", "v1", "com.tarvix.applemusic.volume", R"({"settings":5})"),
            event("willAppear", "v2", "com.tarvix.applemusic.volume",
                  R"({"settings":{"currentSelectedID":7}})"),
            event("willAppear", "v3", "com.tarvix.applemusic.volume", R"({"settings":[]})"),
            event("didReceiveSettings", "v1", "com.tarvix.applemusic.volume",
                  R"({"settings":"down"})"),
            event("didReceiveSettings", "v2", "com.tarvix.applemusic.volume",
                  R"({"settings":{"currentSelectedID":["down"]}})"),
            event("didReceiveSettings", "v3", "com.tarvix.applemusic.volume", "[]"),
            event("keyDown", "v1", "com.tarvix.applemusic.volume",
                  R"({"settings":null,"isInMultiAction":"yes","userDesiredState":"on"})"),
            event("keyDown", "p1", kPlay, R"({"isInMultiAction":true,"userDesiredState":[1]})"),
            event("keyDown", "p1", kPlay, R"({"isInMultiAction":{},"userDesiredState":1e308})"),
            event("keyUp", "p1", kPlay, "[]"),
            R"({"event":"applicationDidLaunch","payload":{"application":5}})",
            R"({"event":"applicationDidLaunch","payload":[1]})",
            R"({"event":"applicationDidLaunch","payload":"com.apple.Music"})",
            R"({"event":"applicationDidTerminate","payload":{"application":["com.apple.Music"]}})",
            R"({"event":"applicationDidTerminate"})",
            R"({"event":"deviceDidConnect","device":5,"deviceInfo":"x"})",
            R"({"event":"deviceDidConnect","device":{"id":1}})",
            R"({"event":"deviceDidDisconnect","device":[]})"})});
  t.push_back(
      {"duplicate keys", HostOutcome::kAnswers,
       sendAll(
           {R"({"event":"keyDown","event":"willAppear","action":"x","action":"com.tarvix.applemusic.play","context":"d1","context":"d2","payload":{},"payload":5})",
            R"({"event":"willAppear","action":"com.tarvix.applemusic.volume","context":"d3","payload":{"settings":{"currentSelectedID":"up","currentSelectedID":"down"}}})",
            R"({"event":"applicationDidLaunch","payload":{"application":"com.apple.Music","application":"other"}})"})});
  t.push_back(
      {"escapes and nulls in strings", HostOutcome::kAnswers,
       sendAll({event("willAppear", "\\u0000\\ud800\\udfff", kPlay),
                event("willAppear", "\\ud800", kPlay), event("willAppear", "\\udc00x", kPlay),
                event("willAppear", std::string(100000, 'k'), kPlay)})});
  return t;
}

// Negative means no reading was obtained. Otherwise one decimal is printed: 1572864 bytes gives
// "1.5".
std::string mib(int64_t bytes) {
  if (bytes < 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", double(bytes) / double(kMiB));
  return buf;
}

TEST(HostileHostTest, EveryRowEndsAsTheProtocolSays) {
  std::vector<HostileRow> table = rows();
  // HOSTILE_ROWS=TEXT keeps only the rows whose name holds TEXT (and the
  // idle row, the yardstick for memory).
  const char* only = std::getenv("HOSTILE_ROWS");
  std::string wanted = only ? only : "";
  for (size_t i = table.size(); i-- > 1;) {
    if ((skipSlowRows() && table[i].slow) ||
        (!wanted.empty() && std::string(table[i].name).find(wanted) == std::string::npos))
      table.erase(table.begin() + i);
  }
  std::vector<Result> results(table.size());
  std::atomic<size_t> nextRow{0};
  std::vector<std::thread> workers;
  const size_t jobs = std::min<size_t>(8, table.size());
  for (size_t w = 0; w < jobs; ++w) {
    workers.emplace_back([&] {
      for (size_t i = nextRow++; i < table.size(); i = nextRow++) results[i] = runRow(table[i]);
    });
  }
  for (auto& w : workers) w.join();

  const int64_t idle = results[0].peak;  // the first row only answers a valid event
  std::printf("\n%-50s %-10s %-10s %-6s %8s %9s\n", "row", "expected", "observed", "close",
              "time s", "peak MiB");
  for (size_t i = 0; i < table.size(); ++i) {
    const Result& r = results[i];
    std::printf("%-50s %-10s %-10s %-6s %8.2f %9s\n", table[i].name, outcomeName(table[i].expected),
                r.observed.c_str(), r.closeCode ? std::to_string(*r.closeCode).c_str() : "-",
                r.seconds, mib(r.peak).c_str());
  }
  std::printf("idle peak %s MiB; memory bounds %s\n\n", mib(idle).c_str(),
              memoryFiguresMeaningful() ? "checked" : "not checked in this build");

  for (size_t i = 0; i < table.size(); ++i) {
    for (const std::string& p : results[i].problems) ADD_FAILURE() << table[i].name << ": " << p;
    if (memoryFiguresMeaningful() && idle > 0 && results[i].peak > 0) {
      EXPECT_LT(results[i].peak - idle, table[i].memoryAbove)
          << table[i].name << ": peak " << mib(results[i].peak) << " MiB";
    }
  }
}

// A host that takes the TCP connection and never answers: the attempt
// fails when the client's 60-second limit runs out, and the process stays.
TEST(HostileHostTest, SilentServerFailsTheAttemptAfterItsLimit) {
  HostileRow row{"accepts TCP, never answers",
          HostOutcome::kFailsStaysUp,
          [](Conn& c) { c.host.readRequest(Ms(0)); },
          std::nullopt,
          75s,
          "",
          64 * kMiB,
          false};
  Result r = runRow(row);
  std::printf("\n%-50s %-10s %8.2f s %9s MiB\n", row.name, r.observed.c_str(), r.seconds,
              mib(r.peak).c_str());
  for (const std::string& p : r.problems) ADD_FAILURE() << p;
  EXPECT_GE(r.seconds, 55.0) << "gave up before its limit";
}

}  // namespace
