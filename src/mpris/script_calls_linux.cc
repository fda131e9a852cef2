/*
 * Turns each built-in script name into a check against the chosen player's cached properties and,
 * where those allow it, a D-Bus message. ScriptCalls::run passes the name to Impl::run, which
 * picks a handler; the key handlers build a message and all send it through command(), whose reply
 * callback either reports an error or has the player read again. An empty result therefore means
 * the message was sent, not that the player obeyed. State and artwork are answered from what is
 * already held. Failures leave in two ways: failed() only returns the error, while refuse() also
 * hands it to reportFailure.
 */
#include "mpris/script_calls.h"

#include <systemd/sd-bus.h>

#include <string_view>

#include "io/bus_connection.h"
#include "mpris/artwork_cache.h"
#include "mpris/bus_names.h"
#include "mpris/player_names.h"
#include "mpris/property_cache.h"
#include "mpris/push_schedule.h"
#include "scripts/music_scripts.h"

namespace {

ScriptErrorInfo errorInfo(int number, std::string message) {
  ScriptErrorInfo error;
  error.info[ScriptErrorInfo::kErrorNumberKey] = number;
  error.info[ScriptErrorInfo::kErrorMessageKey] = std::move(message);
  return error;
}

ScriptRunResult failed(int number, std::string message) {
  ScriptRunResult run;
  run.error = errorInfo(number, std::move(message));
  return run;
}

// The error number of a D-Bus error reply.
int errorNumberForReply(std::string_view name) {
  // The names are compared by content, as string_views, so the reply's own copy of the name
  // matches the sd-bus constants. A name in none of the three groups, such as
  // org.freedesktop.DBus.Error.Failed, ends as kErrorReplyFailed.
  if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_TIMEOUT ||
      name == "org.freedesktop.DBus.Error.TimedOut") {
    return kScriptTimedOutErrorNumber;
  }
  if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
      name == SD_BUS_ERROR_DISCONNECTED) {
    return kErrorNoPlayer;
  }
  if (name == SD_BUS_ERROR_UNKNOWN_METHOD || name == SD_BUS_ERROR_UNKNOWN_INTERFACE ||
      name == SD_BUS_ERROR_UNKNOWN_PROPERTY || name == SD_BUS_ERROR_PROPERTY_READ_ONLY ||
      name == SD_BUS_ERROR_NOT_SUPPORTED || name == SD_BUS_ERROR_ACCESS_DENIED ||
      name == SD_BUS_ERROR_INVALID_ARGS) {
    return kErrorPlayerRefused;
  }
  return kErrorReplyFailed;
}

// The record is a flat list in which each key is followed by its value, so the two must be added
// or removed together. Any status other than "Playing" or "Paused", an empty one included, gives
// "kPSS".
AppleEventDescriptor stateRecord(const MprisProperties& p) {
  using D = AppleEventDescriptor;
  auto flag = [](bool b) { return D::text(b ? "true" : "false"); };
  const char* code = p.playbackStatus == "Playing"  ? "kPSP"
                     : p.playbackStatus == "Paused" ? "kPSp"
                                                    : "kPSS";
  // A rating of 1.0 counts as loved; 0.8 or no rating at all does not. love() uses the same
  // threshold, so a toggle reverses what the state shows.
  bool loved = p.userRating && *p.userRating >= 0.99;
  return D::record({D::text("isShuffling"), flag(p.shuffle.value_or(false)), D::text("isLoved"),
                    flag(loved), D::text("isRepeating"), flag(p.loopStatus != "None"),
                    D::text("state"), D::text(code), D::text("trackID"), D::text(p.trackKey()),
                    D::text("trackArtist"), D::text(p.artist), D::text("trackName"),
                    D::text(p.title)});
}

}  // namespace

ScriptRunResult noPlayer() {
  return failed(kErrorNoPlayer, "Music got an error: Application isn't running.");
}

// Inherits Parts so that the handlers use its members by their bare names. Most of these are
// references: `chosen` follows the current choice and may differ between the sending of a call and
// its reply.
struct ScriptCalls::Impl : Parts {
  using Player = CachedPlayer;

  explicit Impl(Parts parts) : Parts(std::move(parts)) {}

  Player* chosenPlayer() { return players.find(chosen); }

  ScriptRunResult getState() {
    Player* player = chosenPlayer();
    if (!player) return noPlayer();
    // The safety net for a player that never signals: its next state is
    // asked for now and pushed when it differs.
    if (players.readBackAfterPoll(chosen)) reader.getAll(chosen);
    ScriptRunResult run;
    run.result = stateRecord(player->properties);
    return run;
  }

  // Sends a call to the chosen player; a failure is reported when it comes.
  ScriptRunResult command(sd_bus_message* m, std::string what) {
    // Null stands for a message that could not be built; callers that fail halfway pass null as
    // well.
    if (!m) return failed(kErrorPlayerRefused, "Can't " + what + ".");
    // Copied for the callback: by the time the reply comes another player may be chosen, and the
    // one to read again is the one that got the call.
    std::string name = chosen;
    bool sent = link.send(m, [this, name, what](sd_bus_message* reply) {
      if (const sd_bus_error* e = sd_bus_message_get_error(reply)) {
        // An error reply may carry no message text; its name is shown then.
        std::string text = "Can't " + what + ": " + (e->message ? e->message : e->name);
        reportFailure(errorInfo(errorNumberForReply(e->name), text));
        return;
      }
      // Players signal some changes and not others (mpv-mpris sends no
      // Shuffle); what the call did is read back and pushed when it differs.
      reader.getAll(name);
    });
    if (!sent) return refuse("Can't " + what + ": the bus refused the call.", kErrorReplyFailed);
    return ScriptRunResult{};
  }

  ScriptRunResult refuse(std::string message, int number = kErrorPlayerRefused) {
    ScriptErrorInfo error = errorInfo(number, std::move(message));
    // The callback takes its argument by value, so it gets a copy here and `error` is still whole
    // to be moved into the result below.
    reportFailure(error);
    ScriptRunResult run;
    run.error = std::move(error);
    return run;
  }

  ScriptRunResult method(const char* member, bool allowed, const char* what) {
    Player* player = chosenPlayer();
    // Tested before `allowed`, which run() computes as false when there is no player: that case
    // must give the no-player error, not a refusal.
    if (!player) return noPlayer();
    if (!allowed || !player->properties.canControl) {
      return refuse(std::string("The player can't ") + what + ".");
    }
    return command(link.newCall(chosen, kMprisObjectPath, kMprisPlayerInterface, member), what);
  }

  // Writes a Player property of basic type `type`.
  template <typename T>
  ScriptRunResult setProperty(const char* property, char type, T value, const char* what) {
    // Set takes the interface, the property name and a variant. For Shuffle the body is two
    // strings, then a variant of signature "b". T must be the C type sd-bus reads for `type`: int
    // for 'b', double for 'd'.
    sd_bus_message* m = link.newCall(chosen, kMprisObjectPath, kPropertiesInterface, "Set");
    if (m) {
      const char signature[2] = {type, '\0'};
      if (sd_bus_message_append(m, "ss", kMprisPlayerInterface, property) < 0 ||
          sd_bus_message_open_container(m, 'v', signature) < 0 ||
          sd_bus_message_append_basic(m, type, &value) < 0 ||
          sd_bus_message_close_container(m) < 0) {
        // Frees the half-built message and leaves m null, which command() turns into an error.
        m = sd_bus_message_unref(m);
      }
    }
    return command(m, what);
  }

  ScriptRunResult shuffle(int how) {  // 1 on, 0 off, -1 toggle
    Player* player = chosenPlayer();
    if (!player) return noPlayer();
    if (!player->properties.shuffle || !player->properties.canControl) {
      return refuse("The player can't shuffle.");
    }
    // With shuffle off, a toggle gives on = true and stores it; a second toggle before any reply
    // reads true and sends false.
    bool on = how < 0 ? !*player->properties.shuffle : how == 1;
    player->properties.shuffle = on;  // shown at once; a quick second press toggles back
    push.schedulePush();
    // sd-bus reads a 'b' value through a pointer to int, so the address of a bool would not do.
    int value = on;
    return setProperty("Shuffle", 'b', value, "set shuffle");
  }

  ScriptRunResult love(int how) {
    Player* player = chosenPlayer();
    if (!player) return noPlayer();
    const MprisProperties& p = player->properties;
    if (!p.hasRatingsExtension) return refuse("The player can't rate tracks.");
    // SetRating names the track by object path; an empty or malformed id is refused here, before a
    // message is made.
    if (!sd_bus_object_path_is_valid(p.trackId.c_str())) {
      return refuse("The current track can't be rated.");
    }
    bool loved = p.userRating && *p.userRating >= 0.99;
    // A toggle on a track rated 1.0 sends 0.0; on an unrated one it sends 1.0.
    double rating = (how < 0 ? !loved : how == 1) ? 1.0 : 0.0;
    sd_bus_message* m = link.newCall(chosen, kMprisObjectPath, kMprisRatingsInterface, "SetRating");
    if (m && sd_bus_message_append(m, "od", p.trackId.c_str(), rating) < 0) {
      m = sd_bus_message_unref(m);
    }
    return command(m, "rate the track");
  }

  ScriptRunResult launch() {
    // A press tries the bus at once rather than at the next retry; without
    // one, a started player could not be reached, so none is started.
    if (!link.bus() && !link.connect()) {
      return refuse("The session bus can't be reached: no player can be started.", kErrorNoPlayer);
    }
    // Success without starting anything when a player is already there. An empty cache proves
    // nothing until the names have been listed, so until then the bus itself is asked.
    if (!players.empty() || (!names.listed() && names.playerNamesOnBus())) return ScriptRunResult{};
    int number = options.launchPlayer ? options.launchPlayer() : kErrorLaunchFailed;
    if (number == 0) return ScriptRunResult{};
    return refuse("The player could not be started.", number);
  }

  ScriptRunResult artwork() {
    Player* player = chosenPlayer();
    if (!player) return noPlayer();
    std::optional<std::string> bytes = art.bytesFor(player->properties.artUrl);
    if (!bytes) return failed(kErrorNoArtwork, "Can't get artwork 1 of current track.");
    ScriptRunResult run;
    run.result = AppleEventDescriptor::data(kTypeJPEG, std::move(*bytes));
    return run;
  }

  std::optional<ScriptRunResult> run(std::string_view script) {
    auto is = [&](const char* name) { return script == name; };
    // These three come before the player lookup because they make their own checks; launch in
    // particular has to work with no player.
    if (is(kScriptGetState)) return getState();
    if (is(kScriptGetArtwork)) return artwork();
    if (is(kScriptLaunch)) return launch();
    Player* player = chosenPlayer();
    const MprisProperties* p = player ? &player->properties : nullptr;
    if (is(kScriptPlay)) return method("Play", p && p->canPlay, "play");
    if (is(kScriptPause)) return method("Pause", p && p->canPause, "pause");
    if (is(kScriptPlayPause)) {
      return method("PlayPause", p && (p->canPlay || p->canPause), "play or pause");
    }
    if (is(kScriptNextTrack)) return method("Next", p && p->canGoNext, "go to the next track");
    if (is(kScriptPreviousTrack)) {
      return method("Previous", p && p->canGoPrevious, "go to the previous track");
    }
    if (is(kScriptShufflingOn)) return shuffle(1);
    if (is(kScriptShufflingOff)) return shuffle(0);
    if (is(kScriptShufflingToggle)) return shuffle(-1);
    if (is(kScriptLoveOn)) return love(1);
    if (is(kScriptLoveOff)) return love(0);
    if (is(kScriptLoveToggle)) return love(-1);
    // Calls the `volume` callback from Parts, not setVolume.
    if (is(kScriptVolumeUp)) return volume(0.1);
    if (is(kScriptVolumeDown)) return volume(-0.1);
    return std::nullopt;  // no such script
  }
};

ScriptCalls::ScriptCalls(Parts parts) : impl_(std::make_unique<Impl>(std::move(parts))) {}

ScriptCalls::~ScriptCalls() = default;

std::optional<ScriptRunResult> ScriptCalls::run(std::string_view script) {
  return impl_->run(script);
}

ScriptRunResult ScriptCalls::setVolume(double volume) {
  // Goes straight to the write, with no look at canControl or at whether a player is chosen.
  return impl_->setProperty("Volume", 'd', volume, "set the volume");
}

ScriptRunResult ScriptCalls::refuse(std::string message, int number) {
  return impl_->refuse(std::move(message), number);
}
