/*
 * Keeps at most one libpulse connection on the asio loop and turns volume presses into set
 * requests for the matching streams. connect() creates a Session; once the server is ready it
 * subscribes to stream events and asks for the list, and the end of that list sends the waiting
 * presses through apply(). apply() steps from the levels kept here and counts its requests in
 * inFlight, which holds back the server's reports until the replies arrive. A failed or ended
 * connection passes through lost(), which drops the Session, runs the waiting fallbacks and, if a
 * server was ever listed, arms the retry timer.
 */
#include "mpris/player_streams.h"

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/operation.h>
#include <pulse/proplist.h>
#include <pulse/subscribe.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <deque>
#include <list>
#include <map>

#include "io/sound_server.h"
#include "mpris/stream_step.h"

namespace {
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Players whose rule is remembered for the diagnostic line; past that the
// memory starts afresh (each player then logs once more).
constexpr size_t kRememberedPlayers = 64;

StreamIdentity identityOf(const pa_sink_input_info& info) {
  StreamIdentity id;
  id.index = info.index;
  auto get = [&](const char* key) {
    const char* value = pa_proplist_gets(info.proplist, key);
    return std::string(value ? value : "");
  };
  std::string pid = get("application.process.id");
  // A missing or non-numeric property gives pid 0; "1234" gives 1234.
  id.pid = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
  for (const char* key : {"application.flatpak.id", "pipewire.access.portal.app_id"}) {
    std::string value = get(key);
    if (!value.empty()) id.appIds.push_back(std::move(value));
  }
  id.appName = get("application.name");
  return id;
}

}  // namespace

struct PlayerStreams::Impl {
  struct Stream {
    StreamIdentity identity;
    StreamLevel level;
    int inFlight = 0;  // our set requests not yet answered
    bool identified = false;
  };
  struct Press {
    StreamOwner owner;
    bool up = true;
    std::function<void()> fallback;
    Clock::time_point deadline;
  };
  struct Session;
  // Handed to libpulse as userdata. It holds the stream's index, not a pointer, because a remove
  // event may erase the stream before the reply comes.
  struct Request {
    Session* session;
    uint32_t index;
  };
  // One connection and what it has told.
  struct Session {
    Impl* impl = nullptr;
    std::unique_ptr<platform::SoundServer> server;
    std::map<uint32_t, Stream> streams;
    bool listed = false;
    // The set requests in flight, owned here: libpulse cancels them with
    // the connection, and a cancelled one never calls back.
    std::list<Request> requests;
    // Members are destroyed in reverse order, which would free the requests and streams while the
    // connection still held pointers to them, so the connection is closed first.
    ~Session() { server.reset(); }
  };

  // matcher reads the options member, not the moved-from parameter, so options must stay declared
  // before matcher.
  Impl(asio::io_context& i, PlayerStreamsOptions o)
      : io(i),
        options(std::move(o)),
        deadlineTimer(i),
        retryTimer(i),
        matcher(options.processes ? *options.processes : platform::systemProcessTable()) {}

  asio::io_context& io;
  PlayerStreamsOptions options;
  std::deque<Press> waiting;  // pressed before the streams were known, in order
  asio::steady_timer deadlineTimer;
  bool deadlineArmed = false;
  asio::steady_timer retryTimer;
  bool retryPending = false;
  bool everListed = false;  // a server has been there: follow it when it goes
  bool lossLogged = false;
  // Since the first failed attempt after the last success; absent while
  // connecting works.
  std::optional<Clock::time_point> failingSince;
  Clock::time_point lastAttempt{};
  int attempts = 0;
  StreamMatcher matcher;
  std::map<std::string, StreamRule> loggedRules;
  std::unique_ptr<Session> session;  // last: goes first

  const platform::ProcessTable& processes() const {
    return options.processes ? *options.processes : platform::systemProcessTable();
  }
  void log(const std::string& line) {
    if (options.log) options.log(line);
  }
  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  // --- Connection ----------------------------------------------------------

  // Whether connecting has failed for so long that attempts are spaced out.
  bool backingOff(Clock::time_point t) const {
    return failingSince && t - *failingSince >= options.backoffAfter;
  }
  // With the default options and a first failure at 0 s, spacing begins at 60 s; if the last
  // attempt was at 55 s, the next is allowed from 85 s.
  bool mayAttempt(Clock::time_point t) const {
    return !backingOff(t) || t - lastAttempt >= options.backoffInterval;
  }

  // Starts an attempt, when there is no connection and the rhythm allows
  // one now; `scheduled`: the retry timer's, which keeps the rhythm itself.
  void connect(bool scheduled = false) {
    // A session exists while still connecting, so a second press does not open a second
    // connection.
    if (session) return;
    Clock::time_point t = now();
    if (!scheduled && !mayAttempt(t)) return;
    // Stamped before the outcome is known, so that failed attempts count towards the spacing.
    lastAttempt = t;
    ++attempts;
    auto fresh = std::make_unique<Session>();
    Session* s = fresh.get();
    s->impl = this;
    platform::SoundServer::Callbacks callbacks;
    callbacks.onReady = [this, s] { onReady(s); };
    callbacks.onLost = [this](const std::string& why) { lost(why); };
    std::string error;
    fresh->server =
        platform::SoundServer::connect(io, options.server, std::move(callbacks), &error);
    // The new Session has not been stored in session yet, so lost() finds no working connection
    // and counts a failed attempt.
    if (!fresh->server) return lost(error);
    session = std::move(fresh);
  }

  void onReady(Session* s) {
    pa_context* c = s->server->context();
    pa_context_set_subscribe_callback(c, onEvent, s);
    // Subscribing comes before listing, so a stream that appears while the list is on its way is
    // still announced by an event. One reported both ways updates the same map entry.
    if (pa_operation* o =
            pa_context_subscribe(c, PA_SUBSCRIPTION_MASK_SINK_INPUT, nullptr, nullptr)) {
      pa_operation_unref(o);
    }
    if (pa_operation* o = pa_context_get_sink_input_info_list(c, onListItem, s)) {
      pa_operation_unref(o);
    }
  }

  static void onListItem(pa_context*, const pa_sink_input_info* info, int eol, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (info) s->impl->update(*s, *info);
    // Any non-zero eol ends the list, including the negative one libpulse gives for an error, so
    // the waiting presses are released either way.
    if (eol) s->impl->listed(*s);
  }
  static void onInfo(pa_context*, const pa_sink_input_info* info, int, void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if (info) s->impl->update(*s, *info);
  }
  static void onEvent(pa_context* c, pa_subscription_event_type_t t, uint32_t index,
                      void* userdata) {
    auto* s = static_cast<Session*>(userdata);
    if ((t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SINK_INPUT) return;
    if ((t & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE) {
      // Replies to set requests for this index may still come; onSetDone() then finds no entry and
      // stops.
      s->streams.erase(index);
      return;
    }
    // New and change events carry only the index, so the details are fetched and reach update()
    // through onInfo().
    if (pa_operation* o = pa_context_get_sink_input_info(c, index, onInfo, s)) {
      pa_operation_unref(o);
    }
  }

  void update(Session& s, const pa_sink_input_info& info) {
    Stream& stream = s.streams[info.index];
    StreamIdentity identity = identityOf(info);
    // Its process is looked up once, when the stream is new to us.
    if (!stream.identified || stream.identity.pid != identity.pid) {
      identify(identity, processes());
    } else {
      // identityOf() does not fill in startTime, so the value from the earlier lookup is carried
      // over.
      identity.startTime = stream.identity.startTime;
    }
    stream.identity = std::move(identity);
    stream.identified = true;
    // With requests of ours in flight the server's report may predate the
    // last of them; that one is what the stream will be.
    if (stream.inFlight > 0) return;
    // Two quick presses that each change the volume leave inFlight at 2. A report of the first
    // change that arrives before both replies must not land here, or a third press would step from
    // the older level.
    stream.level.volume = info.volume;
    stream.level.muted = info.mute != 0;
  }

  void listed(Session& s) {
    if (s.listed) return;
    s.listed = true;
    everListed = true;
    failingSince.reset();
    lossLogged = false;  // its loss is news again
    retryTimer.cancel();
    // The cancelled handler returns before it clears this flag. Left set, it would make
    // scheduleRetry() do nothing after the next loss.
    retryPending = false;
    deadlineTimer.cancel();
    deadlineArmed = false;
    // Each press leaves the queue before it is applied, so it cannot run twice. The session is
    // checked at every turn because apply() may run the caller's fallback and needs a listed
    // session.
    while (!waiting.empty() && session && session->listed) {
      Press press = std::move(waiting.front());
      waiting.pop_front();
      apply(press.owner, press.up, press.fallback);
    }
  }

  // The connection failed or ended (`why`), or could not start.
  void lost(const std::string& why) {
    bool working = session && session->listed;  // else an attempt failed
    session.reset();
    // Losing a working connection does not start the failing period; the first failed attempt
    // after it does. Lost at 0 s and refused at 2 s, it counts from 2 s, and later failures do not
    // move it.
    if (!working && !failingSince) failingSince = now();
    if (!lossLogged) {
      lossLogged = true;
      log(everListed
              ? "The sound server went away; the volume keys change MPRIS Volume until it is back."
              : "No sound server (" + why + "); the volume keys change MPRIS Volume.");
    }
    deadlineTimer.cancel();
    deadlineArmed = false;
    // The queue is emptied before any fallback runs, since a fallback that presses again would
    // append to the deque being iterated.
    std::deque<Press> failed = std::move(waiting);
    waiting.clear();
    for (Press& press : failed) press.fallback();
    if (everListed) scheduleRetry();
  }

  void scheduleRetry() {
    if (retryPending) return;
    retryPending = true;
    Clock::time_point t = now();
    Clock::duration delay = options.reconnectInterval;
    // With the default 30 s interval and the last attempt 10 s ago, the delay is 20 s; an interval
    // already past gives zero.
    if (backingOff(t)) delay = std::max(lastAttempt + options.backoffInterval - t, Clock::duration{});
    retryTimer.expires_after(delay);
    retryTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      // Cleared before connecting: connect() may fail at once, and lost() must then be able to
      // schedule the next retry.
      retryPending = false;
      connect(true);
    });
  }

  // --- Presses -------------------------------------------------------------

  void press(const StreamOwner& owner, bool up, std::function<void()> fallback,
             Clock::time_point pressedAt) {
    if (session && session->listed) return apply(owner, up, fallback);
    // Spacing attempts out: no attempt for this press, and nothing to wait for.
    if (!session && !mayAttempt(now())) return fallback();
    // Queued before connect(), so that an immediate failure finds this press and runs its
    // fallback. With the default wait, a key pressed 300 ms ago has 700 ms left.
    waiting.push_back(Press{owner, up, std::move(fallback), pressedAt + options.firstPressWait});
    armDeadline();
    connect();  // may fail at once, and fall back
  }

  // One timer serves the whole queue and is set for its front. The handler takes every press at
  // the front that is due, then arms again for the next one; if a fallback has already armed it,
  // that call returns.
  void armDeadline() {
    if (deadlineArmed || waiting.empty()) return;
    deadlineArmed = true;
    deadlineTimer.expires_after(waiting.front().deadline - now());
    deadlineTimer.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;
      deadlineArmed = false;
      while (!waiting.empty() && waiting.front().deadline <= now()) {
        Press press = std::move(waiting.front());
        waiting.pop_front();
        press.fallback();
      }
      armDeadline();
    });
  }

  void apply(const StreamOwner& owner, bool up, const std::function<void()>& fallback) {
    std::vector<const StreamIdentity*> identities;
    identities.reserve(session->streams.size());
    for (const auto& [index, stream] : session->streams) identities.push_back(&stream.identity);
    StreamMatch match = matcher.match(owner, identities);
    logRule(owner, match);
    // Only an empty match falls back. A matched stream already at its limit still counts as found,
    // so the MPRIS Volume is left alone.
    if (match.streams.empty()) return fallback();
    for (uint32_t index : match.streams) {
      Stream& stream = session->streams[index];
      std::optional<StreamLevel> next = steppedLevel(stream.level, up);
      if (!next) continue;  // at a limit: this stream stays
      // Volume and mute are separate requests, so a step that changes both raises inFlight by two.
      if (!pa_cvolume_equal(&next->volume, &stream.level.volume)) {
        send(index, [&](pa_context* c, pa_context_success_cb_t cb, void* r) {
          return pa_context_set_sink_input_volume(c, index, &next->volume, cb, r);
        });
      }
      if (next->muted != stream.level.muted) {
        send(index, [&](pa_context* c, pa_context_success_cb_t cb, void* r) {
          return pa_context_set_sink_input_mute(c, index, next->muted, cb, r);
        });
      }
      // Stored without waiting for the reply, so that the next press steps from here.
      stream.level = *next;
    }
  }

  template <typename MakeRequest>
  void send(uint32_t index, MakeRequest make) {
    Session& s = *session;
    // The request is stored first because its address is the userdata; a std::list keeps that
    // address valid while other requests come and go. If libpulse returns no operation, no reply
    // will come, and the entry is taken out again.
    s.requests.push_back(Request{&s, index});
    pa_operation* o = make(s.server->context(), onSetDone, &s.requests.back());
    if (!o) {
      s.requests.pop_back();
      return;
    }
    // This gives up our reference only; the request itself goes on.
    pa_operation_unref(o);
    ++s.streams[index].inFlight;
  }

  static void onSetDone(pa_context* c, int success, void* userdata) {
    auto* request = static_cast<Request*>(userdata);
    // Both fields are copied first, because remove_if() destroys the request they are read from.
    Session* s = request->session;
    uint32_t index = request->index;
    s->requests.remove_if([request](const Request& r) { return &r == request; });
    auto it = s->streams.find(index);
    if (it == s->streams.end()) return;
    --it->second.inFlight;
    // Refused (the stream has gone, say): what the server holds is asked
    // for again.
    if (!success && it->second.inFlight == 0) {
      if (pa_operation* o = pa_context_get_sink_input_info(c, index, onInfo, s)) {
        pa_operation_unref(o);
      }
    }
  }

  void logRule(const StreamOwner& owner, const StreamMatch& match) {
    // With the pid in the key, a player that returns under the same bus name as a new process is
    // logged again.
    std::string key = owner.busName + " " + std::to_string(owner.pid);
    auto it = loggedRules.find(key);
    if (it != loggedRules.end() && it->second == match.rule) return;
    if (loggedRules.size() >= kRememberedPlayers) loggedRules.clear();
    loggedRules[key] = match.rule;
    log(describeMatch(owner, match));
  }
};

PlayerStreams::PlayerStreams(asio::io_context& io, PlayerStreamsOptions options)
    : impl_(std::make_unique<Impl>(io, std::move(options))) {}

PlayerStreams::~PlayerStreams() {
  // The timers' handlers hold the Impl's address. Cancelled, they run with an error code and
  // return before using it.
  impl_->deadlineTimer.cancel();
  impl_->retryTimer.cancel();
  impl_->session.reset();
}

void PlayerStreams::prepare() { impl_->connect(); }

void PlayerStreams::press(const StreamOwner& owner, bool up, std::function<void()> fallback,
                          std::chrono::steady_clock::time_point pressedAt) {
  impl_->press(owner, up, std::move(fallback), pressedAt);
}

bool PlayerStreams::ready() const { return impl_->session && impl_->session->listed; }

int PlayerStreams::attempts() const { return impl_->attempts; }
