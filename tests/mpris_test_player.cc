/*
 * Serves a small MPRIS player over sd-bus from one thread that owns the connection. The vtable
 * callbacks run inside sd_bus_process() on that thread: they copy or change the state under the
 * mutex, then give the copy taken before the change to emitChanges(), which works out what to
 * signal. Other threads queue closures that the loop runs between rounds of bus work, and wait on
 * the condition variable for the result. One mutex guards state, task queue and recorded calls, so
 * a callback must release it before calling record() or emitChanges(), which lock it themselves.
 */
#include "mpris_test_player.h"

#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kPath = "/org/mpris/MediaPlayer2";
constexpr const char* kPlayerIface = "org.mpris.MediaPlayer2.Player";

// With %g the text is short and free of trailing zeros: 1.0 becomes "1" and 0.6 becomes "0.6",
// which is how calls() shows them.
std::string number(double v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", v);
  return text;
}

// Writes one {sv} entry of a metadata dictionary: key, then the value inside a variant whose
// signature `sig` must name the same type as `type`. Strings and paths are passed as the pointer
// itself, a double by its address, as sd_bus_message_append_basic() expects. The first negative
// result skips the rest and is returned with containers still open, so the caller must give the
// message up.
template <typename T>
int appendEntry(sd_bus_message* m, const char* key, char type, const char* sig, T value) {
  int r = sd_bus_message_open_container(m, 'e', "sv");
  if (r >= 0) r = sd_bus_message_append_basic(m, 's', key);
  if (r >= 0) r = sd_bus_message_open_container(m, 'v', sig);
  if (r >= 0) r = sd_bus_message_append_basic(m, type, value);
  if (r >= 0) r = sd_bus_message_close_container(m);
  if (r >= 0) r = sd_bus_message_close_container(m);
  return r;
}

}  // namespace

// The callbacks get the player as `userdata`, the `this` given when the tables were registered.
// Being nested here lets these static functions use its private members.
struct MprisTestPlayer::Vtables {
  static MprisTestPlayer* self(void* userdata) { return static_cast<MprisTestPlayer*>(userdata); }

  static int getRoot(sd_bus*, const char*, const char*, const char* property,
                     sd_bus_message* reply, void* userdata, sd_bus_error*) {
    std::string_view p(property);
    if (p == "Identity") return sd_bus_message_append(reply, "s", "Test Player");
    if (p == "DesktopEntry") {
      std::string entry;
      {
        std::lock_guard lock(self(userdata)->mu_);
        entry = self(userdata)->state_.desktopEntry;
      }
      return sd_bus_message_append(reply, "s", entry.c_str());
    }
    // What is left of kRootVtable are its three booleans: CanQuit and CanRaise answer true,
    // HasTrackList false.
    return sd_bus_message_append(reply, "b", p == "CanQuit" || p == "CanRaise" ? 1 : 0);
  }

  static int getPlayer(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* reply, void* userdata, sd_bus_error*) {
    MprisTestPlayer* player = self(userdata);
    TestPlayerState s;
    {
      std::lock_guard lock(player->mu_);
      s = player->state_;
    }
    std::string_view p(property);
    if (p == "PlaybackStatus") return sd_bus_message_append(reply, "s", s.playbackStatus.c_str());
    if (p == "LoopStatus") return sd_bus_message_append(reply, "s", s.loopStatus.c_str());
    if (p == "Shuffle") return sd_bus_message_append(reply, "b", int(s.shuffle));
    if (p == "Volume") return sd_bus_message_append(reply, "d", s.volume);
    if (p == "Rate" || p == "MinimumRate" || p == "MaximumRate") {
      return sd_bus_message_append(reply, "d", 1.0);
    }
    // The "x" format takes 64 bits from the variable arguments, so a plain int 0 would not do.
    if (p == "Position") return sd_bus_message_append(reply, "x", int64_t{0});
    if (p == "CanGoNext") return sd_bus_message_append(reply, "b", int(s.canGoNext));
    if (p == "CanGoPrevious") return sd_bus_message_append(reply, "b", int(s.canGoPrevious));
    if (p == "CanControl") return sd_bus_message_append(reply, "b", int(s.canControl));
    if (p == "HasRatingsExtension") {
      return sd_bus_message_append(reply, "b", int(s.hasRatingsExtension));
    }
    if (p == "CanPlay" || p == "CanPause" || p == "CanSeek") {
      return sd_bus_message_append(reply, "b", 1);
    }
    // Every other name in kPlayerVtable was answered above. The negative errno makes sd-bus reply
    // with an error.
    if (p != "Metadata") return -ENOENT;
    int r = sd_bus_message_open_container(reply, 'a', "{sv}");
    // With no tracks, or `current` past the end, the dictionary is still opened and closed, so the
    // client gets valid but empty metadata.
    if (r >= 0 && s.current < s.tracks.size()) {
      const TestTrack& t = s.tracks[s.current];
      // The text is the same either way and only the D-Bus type differs. Type 'o' accepts nothing
      // but a valid object path, so a track identifier of another form needs trackIdAsString.
      r = s.trackIdAsString ? appendEntry(reply, "mpris:trackid", 's', "s", t.trackId.c_str())
                            : appendEntry(reply, "mpris:trackid", 'o', "o", t.trackId.c_str());
      if (r >= 0) r = appendEntry(reply, "xesam:title", 's', "s", t.title.c_str());
      // The artist is an array of strings, which appendEntry() cannot write. In the "v" call
      // below, "as" is the variant's signature and 1 the number of strings.
      if (r >= 0) r = sd_bus_message_open_container(reply, 'e', "sv");
      if (r >= 0) r = sd_bus_message_append(reply, "s", "xesam:artist");
      if (r >= 0) r = sd_bus_message_append(reply, "v", "as", 1, t.artist.c_str());
      if (r >= 0) r = sd_bus_message_close_container(reply);
      // Without an artUrl the key is left out, not sent empty; the same goes for a missing rating
      // below.
      if (r >= 0 && !t.artUrl.empty()) {
        r = appendEntry(reply, "mpris:artUrl", 's', "s", t.artUrl.c_str());
      }
      if (r >= 0 && t.userRating) {
        double rating = *t.userRating;
        r = appendEntry(reply, "xesam:userRating", 'd', "d", &rating);
      }
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    return r;
  }

  // Handles writes to the three writable properties. Each write that can be read is recorded
  // first, then stored, and emitChanges() compares with `before`, so writing the value already
  // held signals nothing.
  static int setPlayer(sd_bus*, const char*, const char*, const char* property,
                       sd_bus_message* value, void* userdata, sd_bus_error* error) {
    MprisTestPlayer* player = self(userdata);
    std::string_view p(property);
    TestPlayerState before;
    {
      std::lock_guard lock(player->mu_);
      before = player->state_;
    }
    if (p == "Shuffle") {
      // sd-bus reads a "b" into an int, not into a C++ bool.
      int b = 0;
      int r = sd_bus_message_read(value, "b", &b);
      if (r < 0) return r;
      player->record(std::string("Set Shuffle ") + (b ? "true" : "false"));
      std::lock_guard lock(player->mu_);
      player->state_.shuffle = b;
    } else if (p == "Volume") {
      double v = 0;
      int r = sd_bus_message_read(value, "d", &v);
      if (r < 0) return r;
      player->record("Set Volume " + number(v));
      // The refusal follows the recording, so a test sees "Set Volume 0.6" in calls() while the
      // volume stays as it was.
      if (before.volumeReadOnly) {
        return sd_bus_error_set(error, SD_BUS_ERROR_PROPERTY_READ_ONLY, "Volume is read-only");
      }
      std::lock_guard lock(player->mu_);
      player->state_.volume = v;
    } else if (p == "LoopStatus") {
      // The text belongs to the message, so both the record and the state take copies.
      const char* s = nullptr;
      int r = sd_bus_message_read(value, "s", &s);
      if (r < 0) return r;
      player->record(std::string("Set LoopStatus ") + s);
      std::lock_guard lock(player->mu_);
      player->state_.loopStatus = s;
    } else {
      return sd_bus_error_set(error, SD_BUS_ERROR_PROPERTY_READ_ONLY, "read-only");
    }
    player->emitChanges(before);
    return 1;
  }

  // Serves the methods of both the player and the rating interface, told apart by member name. The
  // order is: record the call, decide whether to answer, change the state, signal, reply.
  static int method(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    MprisTestPlayer* player = self(userdata);
    std::string member = sd_bus_message_get_member(m);
    TestPlayerState before;
    {
      std::lock_guard lock(player->mu_);
      before = player->state_;
    }
    std::string call = member;
    double rating = 0;
    const char* trackId = nullptr;
    // The arguments are read before recording because they are part of the recorded text, as in
    // "SetRating /t/1 1". `trackId` points into the message and stays null for other methods.
    if (member == "SetRating") {
      if (sd_bus_message_read(m, "od", &trackId, &rating) < 0) return -EINVAL;
      call += std::string(" ") + trackId + " " + number(rating);
    }
    player->record(call);
    if (!before.answerCalls) return 1;  // never replies: the caller times out
    if (member == "SetRating" && !before.hasRatingsExtension) {
      return sd_bus_error_set(error, SD_BUS_ERROR_UNKNOWN_METHOD, "No ratings here");
    }
    {
      std::lock_guard lock(player->mu_);
      TestPlayerState& s = player->state_;
      size_t n = s.tracks.size();
      if (member == "Play") s.playbackStatus = "Playing";
      if (member == "Pause") s.playbackStatus = "Paused";
      if (member == "Stop") s.playbackStatus = "Stopped";
      if (member == "PlayPause") {
        s.playbackStatus = s.playbackStatus == "Playing" ? "Paused" : "Playing";
      }
      // Both directions wrap. With three tracks Next goes from 2 to 0, and Previous from 0 to (0 +
      // 3 - 1) % 3 = 2; adding n first keeps the unsigned value from going below zero. An empty
      // list is skipped, as % 0 is undefined.
      if (member == "Next" && n) s.current = (s.current + 1) % n;
      if (member == "Previous" && n) s.current = (s.current + n - 1) % n;
      // A rating for a track other than the current one changes nothing, yet the call is still
      // answered as a success.
      if (member == "SetRating" && s.current < n && s.tracks[s.current].trackId == trackId) {
        s.tracks[s.current].userRating = rating;
      }
    }
    // The signal goes out before the reply, so a caller can get PropertiesChanged before its call
    // has returned.
    player->emitChanges(before);
    return sd_bus_reply_method_return(m, "");
  }
};

namespace {

// These properties carry no change flag and emitChanges() does not name them: an edited
// desktopEntry shows only when it is read again.
const sd_bus_vtable kRootVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Identity", "s", MprisTestPlayer::Vtables::getRoot, 0, 0),
    SD_BUS_PROPERTY("DesktopEntry", "s", MprisTestPlayer::Vtables::getRoot, 0, 0),
    SD_BUS_PROPERTY("CanQuit", "b", MprisTestPlayer::Vtables::getRoot, 0, 0),
    SD_BUS_PROPERTY("CanRaise", "b", MprisTestPlayer::Vtables::getRoot, 0, 0),
    SD_BUS_PROPERTY("HasTrackList", "b", MprisTestPlayer::Vtables::getRoot, 0, 0),
    SD_BUS_VTABLE_END};

// sd-bus signals changes only for properties with this flag, so each name that emitChanges() can
// send must be declared with it. The offset 0 passes `this` on unchanged.
#define PLAYER_PROPERTY(name, sig)                                                      \
  SD_BUS_PROPERTY(name, sig, MprisTestPlayer::Vtables::getPlayer, 0,                   \
                  SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE)
#define PLAYER_WRITABLE(name, sig)                                                      \
  SD_BUS_WRITABLE_PROPERTY(name, sig, MprisTestPlayer::Vtables::getPlayer,             \
                           MprisTestPlayer::Vtables::setPlayer, 0,                      \
                           SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE)
#define PLAYER_METHOD(name, sig) \
  SD_BUS_METHOD(name, sig, "", MprisTestPlayer::Vtables::method, 0)

const sd_bus_vtable kPlayerVtable[] = {
    SD_BUS_VTABLE_START(0),
    PLAYER_PROPERTY("PlaybackStatus", "s"),
    PLAYER_WRITABLE("LoopStatus", "s"),
    PLAYER_WRITABLE("Shuffle", "b"),
    PLAYER_WRITABLE("Volume", "d"),
    PLAYER_PROPERTY("Metadata", "a{sv}"),
    PLAYER_PROPERTY("Rate", "d"),
    PLAYER_PROPERTY("MinimumRate", "d"),
    PLAYER_PROPERTY("MaximumRate", "d"),
    SD_BUS_PROPERTY("Position", "x", MprisTestPlayer::Vtables::getPlayer, 0, 0),
    PLAYER_PROPERTY("CanGoNext", "b"),
    PLAYER_PROPERTY("CanGoPrevious", "b"),
    PLAYER_PROPERTY("CanPlay", "b"),
    PLAYER_PROPERTY("CanPause", "b"),
    PLAYER_PROPERTY("CanSeek", "b"),
    PLAYER_PROPERTY("CanControl", "b"),
    PLAYER_PROPERTY("HasRatingsExtension", "b"),
    PLAYER_METHOD("Play", ""),
    PLAYER_METHOD("Pause", ""),
    PLAYER_METHOD("PlayPause", ""),
    PLAYER_METHOD("Stop", ""),
    PLAYER_METHOD("Next", ""),
    PLAYER_METHOD("Previous", ""),
    SD_BUS_VTABLE_END};

// This interface stays registered even when hasRatingsExtension is off; method() then answers
// SetRating with an unknown-method error.
const sd_bus_vtable kRatingsVtable[] = {SD_BUS_VTABLE_START(0), PLAYER_METHOD("SetRating", "od"),
                                        SD_BUS_VTABLE_END};

}  // namespace

// Blocks until the thread has connected or failed. After a failure the thread ends without
// entering loop(), so nothing would run a queued task: check ready() before edit() or quit().
MprisTestPlayer::MprisTestPlayer(std::string busAddress, std::string name)
    : address_(std::move(busAddress)), name_(std::move(name)) {
  for (int i = 1; i <= 3; ++i) {
    state_.tracks.push_back(TestTrack{"/org/mpris/MediaPlayer2/Track/" + std::to_string(i),
                                      "Song " + std::to_string(i), "Artist " + std::to_string(i),
                                      "", std::nullopt});
  }
  std::mutex started;
  std::condition_variable startedCv;
  bool done = false;
  thread_ = std::thread([&] {
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0) r = sd_bus_set_address(bus, address_.c_str());
    // Makes sd-bus say Hello to the bus daemon when it starts, without which the connection gets
    // no unique name and cannot own one.
    if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0) r = sd_bus_start(bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kPath, "org.mpris.MediaPlayer2",
                                             kRootVtable, this);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kPath, kPlayerIface, kPlayerVtable, this);
    if (r >= 0) {
      r = sd_bus_add_object_vtable(bus, nullptr, kPath, "org.mpris.MediaPlayer2.ExtensionSetRatings",
                                   kRatingsVtable, this);
    }
    // The name is requested last, so a client that sees it appear finds all three interfaces in
    // place.
    if (r >= 0) r = sd_bus_request_name(bus, busName().c_str(), 0);
    // sd_bus_flush_close_unref() returns null, so a null `bus` stands for failure at any step.
    if (r < 0 && bus) bus = sd_bus_flush_close_unref(bus);
    bus_ = bus;
    {
      std::lock_guard lock(started);
      ready_ = bus_ != nullptr;
      done = true;
    }
    startedCv.notify_all();
    if (bus_) loop();
  });
  std::unique_lock lock(started);
  startedCv.wait(lock, [&] { return done; });
}

// The thread sees stop_ after its current wait at the latest. The connection is closed only after
// the join, as until then it belongs to that thread.
MprisTestPlayer::~MprisTestPlayer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (bus_) sd_bus_flush_close_unref(bus_);
}

// Each round handles all pending bus work, runs the queued tasks and then waits briefly. It goes
// on without a connection, so that edit() and quit() still return after the bus is gone.
void MprisTestPlayer::loop() {
  while (!stop_) {
    int r = 0;
    while (bus_ && (r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    // The bus went away: the player is gone with it, as a real one would be.
    if (bus_ && r < 0) bus_ = sd_bus_flush_close_unref(bus_);
    // The tasks are moved out first because they lock mu_ themselves and would deadlock if run
    // under it.
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(mu_);
      tasks.swap(tasks_);
    }
    for (auto& task : tasks) task();
    if (bus_) {
      // The limit is in microseconds, so 2 ms. A queued task does not wake this wait; the limit
      // bounds how long it lies there.
      if (sd_bus_wait(bus_, 2000) < 0) bus_ = sd_bus_flush_close_unref(bus_);
    } else {  // off the bus: only tasks are run
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(50), [&] { return !tasks_.empty(); });
    }
  }
}

// Runs `f` on the player's thread and waits for it, for 10 s at most. Never call it from that
// thread, which would wait for itself, nor with mu_ held.
void MprisTestPlayer::runOnThread(std::function<void()> f) {
  bool done = false;
  {
    std::lock_guard lock(mu_);
    tasks_.push_back([&] {
      f();
      // `f` has run without the lock; `done` is set under it so that the waiting thread cannot
      // miss the change.
      std::lock_guard inner(mu_);
      done = true;
      cv_.notify_all();
    });
  }
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
}

// `change` runs with mu_ held, so it must not call state(), calls() or other locking members.
// After quit() an edit does nothing.
void MprisTestPlayer::edit(const std::function<void(TestPlayerState&)>& change) {
  runOnThread([&] {
    if (!bus_) return;
    TestPlayerState before;
    {
      std::lock_guard lock(mu_);
      before = state_;
      change(state_);
    }
    emitChanges(before);
  });
}

TestPlayerState MprisTestPlayer::state() {
  std::lock_guard lock(mu_);
  return state_;
}

std::vector<std::string> MprisTestPlayer::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

// Matches the whole text, and calls made before the wait count too. The list is never emptied, so
// waiting for a second "Next" returns at once.
bool MprisTestPlayer::waitForCall(const std::string& call, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const std::string& c : calls_) {
      if (c == call) return true;
    }
    return false;
  });
}

void MprisTestPlayer::record(std::string call) {
  std::lock_guard lock(mu_);
  calls_.push_back(std::move(call));
  cv_.notify_all();
}

// Clearing bus_ turns later edits and signals into no-ops, while loop() keeps running for further
// tasks.
void MprisTestPlayer::quit() {
  runOnThread([&] {
    if (!bus_) return;
    sd_bus_release_name(bus_, busName().c_str());
    bus_ = sd_bus_flush_close_unref(bus_);
  });
}

// Player thread only.
void MprisTestPlayer::emitChanges(const TestPlayerState& before) {
  TestPlayerState now;
  {
    std::lock_guard lock(mu_);
    now = state_;
  }
  if (!now.signals || !bus_) return;
  std::vector<const char*> names;
  auto track = [](const TestPlayerState& s) {
    return s.current < s.tracks.size() ? std::optional<TestTrack>(s.tracks[s.current])
                                       : std::nullopt;
  };
  // Compares what Metadata would show, not the index: Next in a list of one track signals nothing.
  // trackIdAsString counts because it changes the type sent.
  auto sameTrack = [&] {
    auto a = track(before), b = track(now);
    if (!a || !b) return a.has_value() == b.has_value();
    return a->trackId == b->trackId && a->title == b->title && a->artist == b->artist &&
           a->artUrl == b->artUrl && a->userRating == b->userRating &&
           before.trackIdAsString == now.trackIdAsString;
  };
  if (before.playbackStatus != now.playbackStatus) names.push_back("PlaybackStatus");
  if (before.loopStatus != now.loopStatus) names.push_back("LoopStatus");
  if (before.shuffle != now.shuffle) names.push_back("Shuffle");
  if (before.volume != now.volume) names.push_back("Volume");
  if (!sameTrack()) names.push_back("Metadata");
  if (before.canGoNext != now.canGoNext) names.push_back("CanGoNext");
  if (before.canGoPrevious != now.canGoPrevious) names.push_back("CanGoPrevious");
  if (before.canControl != now.canControl) names.push_back("CanControl");
  if (before.hasRatingsExtension != now.hasRatingsExtension) {
    names.push_back("HasRatingsExtension");
  }
  if (names.empty()) return;
  names.push_back(nullptr);
  // Only names are passed; sd-bus fetches the values through getPlayer(). The list must end with a
  // null pointer, hence the push above.
  sd_bus_emit_properties_changed_strv(bus_, kPath, kPlayerIface, const_cast<char**>(names.data()));
}
