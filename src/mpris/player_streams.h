// PlayerStreams: volume presses on the players' own streams in the sound
// server (PulseAudio, or PipeWire through its PulseAudio server).
//
// A press names the player (StreamOwner) and a direction. Its streams are
// found by the rules of stream_match.h among the server's sink inputs (each
// stream's process looked up once, as the server tells of it), and
// each moves by one step on its own (stream_step.h). When the player has no
// stream there, or there is no server, `fallback` runs instead, once: the
// caller then changes the player's MPRIS Volume. A press is never lost and
// never applied twice, however set requests and the server's change events
// interleave: each stream's level is kept here from the server's reports,
// and while requests of ours are in flight for a stream, our own last
// request stands for it (the server runs them in order).
//
// Nothing is loaded or connected before the first press (libpulse costs
// about 3.3 MiB resident): the first press, or prepare(), opens the library
// and connects (never starting a server: PA_CONTEXT_NOAUTOSPAWN), and a
// press waits until the streams are known, at most `firstPressWait` from
// the press; one still waiting then takes the fallback. When the connection
// fails or the server goes away, the presses waiting fall back and one
// diagnostic line is logged; a connect attempt is then made every
// `reconnectInterval` and at each press, until the server is back. Once
// connecting has failed for `backoffAfter` in a row (libpulse may write a
// line to standard error at each attempt: a runtime directory it cannot
// use, say), attempts are made at most every `backoffInterval`: a press in
// between starts none and falls back at once. The first success restores
// the usual rhythm.
// Each player's rule (by process, by name or none) is logged once, and again
// when it changes. Main thread only; callbacks (fallback, log) run on it,
// from a press or a later turn of the loop; nothing throws.
#ifndef APPLEMUSIC_MPRIS_PLAYER_STREAMS_H_
#define APPLEMUSIC_MPRIS_PLAYER_STREAMS_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "mpris/stream_match.h"

namespace boost::asio {
class io_context;
}

struct PlayerStreamsOptions {
  // The server, as libpulse names one ("unix:/run/user/1000/pulse/native");
  // absent: where libpulse looks by default.
  std::optional<std::string> server;
  std::chrono::milliseconds firstPressWait{1000};
  std::chrono::milliseconds reconnectInterval{2000};
  std::chrono::milliseconds backoffAfter{60000};
  std::chrono::milliseconds backoffInterval{30000};
  // The clock of the rhythm and of the presses' waits; absent: steady_clock.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Not owned; null: the system's (/proc).
  const platform::ProcessTable* processes = nullptr;
  std::function<void(const std::string& line)> log;
};

class PlayerStreams {
 public:
  PlayerStreams(boost::asio::io_context& io, PlayerStreamsOptions options);
  ~PlayerStreams();
  PlayerStreams(const PlayerStreams&) = delete;
  PlayerStreams& operator=(const PlayerStreams&) = delete;

  // Starts connecting, when not connected or connecting and the rhythm
  // above allows an attempt now: a press that is on its way (its player
  // still being looked up) then waits less.
  void prepare();
  // One step `up` or down for `owner`'s streams, or `fallback` (see above).
  // `pressedAt`: when the key was pressed; the wait counts from there.
  void press(const StreamOwner& owner, bool up, std::function<void()> fallback,
             std::chrono::steady_clock::time_point pressedAt = std::chrono::steady_clock::now());

  // Whether the server's streams are known (connected and listed).
  bool ready() const;
  // Connect attempts made so far (for diagnostics and tests).
  int attempts() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // APPLEMUSIC_MPRIS_PLAYER_STREAMS_H_
