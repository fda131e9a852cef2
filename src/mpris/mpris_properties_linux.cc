/*
 * Turns the D-Bus messages that carry a player's properties into MprisProperties values and passes
 * them to the PropertyCache. Two paths meet in applyPlayerProperties: a signal is folded into a
 * copy of the cached properties, while a GetAll reply is folded into a fresh default value. Both
 * walk the dictionary through forEachEntry, whose callback either consumes a value or returns
 * false to have it passed over. The cache then says whether the state differs, and that answer
 * goes on to the callback given to the constructor.
 */
#include "mpris/mpris_properties.h"

#include <systemd/sd-bus.h>

#include <cstring>
#include <functional>
#include <string_view>

#include "io/bus_connection.h"
#include "mpris/bus_names.h"
#include "mpris/property_cache.h"

namespace {

// `text` cut to at most `cap` bytes without splitting a UTF-8 sequence.
std::string capped(std::string_view text, size_t cap) {
  if (text.size() <= cap) return std::string(text);
  // text[cap] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // fall inside a sequence, so it moves back. With "aé" (bytes 61 C3 A9) and a cap of 2, text[2]
  // is A9, so n drops to 1; text[1] is C3, a lead byte, and the result is "a". The index is valid
  // because the text is longer than cap here.
  size_t n = cap;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return std::string(text.substr(0, n));
}

// Reads the basic value of D-Bus type `type` at the message's position into
// the matching out-parameter; false when the message says otherwise.
bool readText(sd_bus_message* m, char type, std::string& out, size_t cap) {
  // sd-bus sets this to point into the message, which keeps ownership; the text is copied out
  // because the message may be freed once its handler returns.
  const char* s = nullptr;
  if (sd_bus_message_read_basic(m, type, &s) <= 0 || !s) return false;
  out = capped(std::string_view(s, std::strlen(s)), cap);
  return true;
}

bool readBool(sd_bus_message* m, bool& out) {
  // sd-bus stores a 'b' value as an int, so passing the address of a bool would let it write past
  // the variable.
  int v = 0;
  if (sd_bus_message_read_basic(m, 'b', &v) <= 0) return false;
  out = v != 0;
  return true;
}

bool readDouble(sd_bus_message* m, double& out) {
  return sd_bus_message_read_basic(m, 'd', &out) > 0;
}

// xesam:artist: a list of names (as), or one name (s) from some players.
bool readArtists(sd_bus_message* m, const char* contents, std::string& out) {
  if (std::strcmp(contents, "s") == 0) return readText(m, 's', out, kMaxMprisText);
  if (std::strcmp(contents, "as") != 0) return false;
  if (sd_bus_message_enter_container(m, 'a', "s") <= 0) return false;
  std::string joined;
  const char* s = nullptr;
  int r;
  while ((r = sd_bus_message_read_basic(m, 's', &s)) > 0) {
    // Once the cap is reached names are still read but dropped, since the array can only be left
    // after its last element. One name adds at most 4096 bytes, so joined stays under about 8 KiB
    // before the final cut.
    if (joined.size() >= kMaxMprisText) continue;
    if (!joined.empty()) joined += ", ";
    joined += std::string_view(s, ::strnlen(s, kMaxMprisText));
  }
  if (r < 0 || sd_bus_message_exit_container(m) < 0) return false;
  out = capped(joined, kMaxMprisText);
  return true;
}

// Reads the value of one Metadata entry (inside its variant).
bool readMetadataValue(sd_bus_message* m, std::string_view key, const char* contents,
                       MprisProperties& p) {
  // A signature of one character is a basic type; a longer one such as "as" gives '\0', which
  // matches none of the type tests below.
  char type = contents[0] != '\0' && contents[1] == '\0' ? contents[0] : '\0';
  if (key == "mpris:trackid" && (type == 'o' || type == 's')) {
    p.trackIdIsObjectPath = type == 'o';
    return readText(m, type, p.trackId, kMaxMprisText);
  }
  if (key == "xesam:title" && type == 's') return readText(m, 's', p.title, kMaxMprisText);
  if (key == "xesam:artist") return readArtists(m, contents, p.artist);
  if (key == "xesam:url" && type == 's') return readText(m, 's', p.url, kMaxMprisText);
  if (key == "mpris:artUrl" && type == 's') {
    const char* s = nullptr;
    if (sd_bus_message_read_basic(m, 's', &s) <= 0 || !s) return false;
    size_t n = std::strlen(s);
    // An oversized URL is replaced, not cut as the texts are, because a shortened URL would name
    // something else or hold a broken picture.
    p.artUrl = n <= kMaxArtUrl ? std::string(s, n) : std::string(kArtUrlTooLong);
    return true;
  }
  if (key == "xesam:userRating" && type == 'd') {
    double d = 0;
    if (!readDouble(m, d)) return false;
    p.userRating = d;
    return true;
  }
  // Keys that are not kept, and known keys with another type, are consumed here, so the caller
  // finds the variant at its end.
  return sd_bus_message_skip(m, contents) >= 0;
}

// Walks an a{sv} dictionary, calling `value(key, contents)` inside each
// entry's variant; `value` must consume the variant's contents.
template <typename F>
bool forEachEntry(sd_bus_message* m, F&& value) {
  if (sd_bus_message_enter_container(m, 'a', "{sv}") <= 0) return false;
  int r;
  // Gives 0 at the end of the array and a negative number on a malformed message; only the first
  // lets the walk succeed.
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read_basic(m, 's', &key) <= 0) return false;
    char type = 0;
    const char* contents = nullptr;
    if (sd_bus_message_peek_type(m, &type, &contents) <= 0 || type != 'v' || !contents) {
      return false;
    }
    if (sd_bus_message_enter_container(m, 'v', contents) <= 0) return false;
    // A callback that refuses a value by its signature has read nothing, so the skip below steps
    // over the whole value and the variant can be left.
    if (!value(std::string_view(key), contents)) {
      // A value of an unexpected type is passed over.
      if (sd_bus_message_skip(m, nullptr) < 0) return false;
    }
    if (sd_bus_message_exit_container(m) < 0) return false;  // the variant
    if (sd_bus_message_exit_container(m) < 0) return false;  // the entry
  }
  if (r < 0) return false;
  return sd_bus_message_exit_container(m) >= 0;
}

}  // namespace

std::string MprisProperties::trackKey() const {
  std::string key;
  key.reserve(trackId.size() + url.size() + title.size() + 600);
  // The separator keeps neighbouring fields apart: without it, identifier "a" with URL "bc" would
  // give the same key as "ab" with "c".
  key.append(trackId).append(1, '\x1f').append(url).append(1, '\x1f').append(title);
  key.append(1, '\x1f');
  // A data: URL can be megabytes long; its hash tells pictures apart as well.
  if (artUrl.size() <= 512) {
    key.append(artUrl);
  } else {
    key.append(std::to_string(artUrl.size())).append(1, ':');
    // std::hash is only promised to be stable within one run of the program, so a key must not be
    // stored and compared in a later run.
    key.append(std::to_string(std::hash<std::string>{}(artUrl)));
  }
  return key;
}

bool applyPlayerProperties(sd_bus_message* m, MprisProperties& p) {
  return forEachEntry(m, [&](std::string_view key, const char* contents) {
    std::string_view sig(contents);
    if (key == "Metadata") {
      // Checked before anything is cleared, so a Metadata value of the wrong type leaves the last
      // track in place.
      if (sig != "a{sv}") return false;
      // A new Metadata replaces the old one whole.
      p.trackId.clear();
      // Fields the new track does not name must end up empty; otherwise a track without an artist
      // would show the one before it.
      p.trackIdIsObjectPath = false;
      p.title.clear();
      p.artist.clear();
      p.url.clear();
      p.artUrl.clear();
      p.userRating.reset();
      return forEachEntry(m, [&](std::string_view k, const char* c) {
        return readMetadataValue(m, k, c, p);
      });
    }
    if (sig == "s") {
      if (key == "PlaybackStatus") return readText(m, 's', p.playbackStatus, 16);
      if (key == "LoopStatus") return readText(m, 's', p.loopStatus, 16);
      return false;
    }
    if (sig == "d" && key == "Volume") {
      double v = 0;
      if (!readDouble(m, v)) return false;
      p.volume = v;
      return true;
    }
    // Only booleans go on from here. Anything else, such as a Rate of type "d", is left unread for
    // forEachEntry to skip.
    if (sig != "b") return false;
    bool b = false;
    if (key == "Shuffle") {
      if (!readBool(m, b)) return false;
      p.shuffle = b;
      return true;
    }
    bool* field = key == "CanControl"            ? &p.canControl
                  : key == "CanPlay"             ? &p.canPlay
                  : key == "CanPause"            ? &p.canPause
                  : key == "CanGoNext"           ? &p.canGoNext
                  : key == "CanGoPrevious"       ? &p.canGoPrevious
                  : key == "HasRatingsExtension" ? &p.hasRatingsExtension
                                                 : nullptr;
    if (!field) return false;
    return readBool(m, *field);
  });
}

struct PropertyReader::Impl {
  using Player = CachedPlayer;

  platform::BusLink& link;
  PropertyCache& players;
  std::function<void(const std::string& name, bool changed)> afterChange;

  // Reads the signal's three arguments in their order on the wire: interface name, changed
  // properties (a{sv}), invalidated names (as). A signal from a sender that owns no known player
  // is dropped. Returning 0 lets other handlers see the message too.
  static int onPropertiesChanged(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<Impl*>(userdata);
    const char* sender = sd_bus_message_get_sender(m);
    const char* iface = nullptr;
    if (!sender || sd_bus_message_read_basic(m, 's', &iface) <= 0) return 0;
    if (std::strcmp(iface, kMprisPlayerInterface) != 0) return 0;
    const std::string* owned = self->players.nameOwnedBy(sender);
    if (!owned) return 0;
    std::string name = *owned;
    // Folding starts from a copy of the cached values, so properties the signal does not name keep
    // theirs, and the cache can compare old with new when it is given the result.
    MprisProperties properties = self->players.find(name)->properties;
    applyPlayerProperties(m, properties);
    bool invalidated = false;
    if (sd_bus_message_enter_container(m, 'a', "s") > 0) {
      const char* property = nullptr;
      // One name is enough: which property it is does not matter, as GetAll reads them all again.
      invalidated = sd_bus_message_read_basic(m, 's', &property) > 0;
    }
    bool changed = self->players.signalled(name, std::move(properties));
    if (invalidated) self->getAll(name);
    self->afterChange(name, changed);
    return 0;
  }

  void getAll(const std::string& name) {
    Player* player = players.find(name);
    if (!player || player->getAllPending) return;
    sd_bus_message* m = link.newCall(name, kMprisObjectPath, kPropertiesInterface, "GetAll");
    if (!m) return;
    if (sd_bus_message_append(m, "s", kMprisPlayerInterface) < 0) {
      // The message has not been handed to link.send yet, so its reference is dropped here.
      sd_bus_message_unref(m);
      return;
    }
    // Captured with the request because the name may have passed to another connection by the time
    // the reply comes; readAnswered is given the owner that was asked.
    std::string owner = player->owner;
    player->getAllPending = true;
    bool sent = link.send(m, [this, name, owner](sd_bus_message* reply) {
      // Stays empty when the player answers with an error. Otherwise it starts from the defaults,
      // so a property missing from the reply does not keep its cached value: without Shuffle in
      // the reply, shuffle is absent.
      std::optional<MprisProperties> fresh;
      if (!sd_bus_message_is_method_error(reply, nullptr)) {
        fresh.emplace();
        applyPlayerProperties(reply, *fresh);
      }
      std::optional<bool> changed = players.readAnswered(name, owner, std::move(fresh));
      // No value means the answer does not count, and the callback is not run.
      if (changed) afterChange(name, *changed);
    });
    // No reply will come to a call that was not sent, so the mark is taken back; left set, it
    // would block later reads of this player.
    if (!sent) player->getAllPending = false;
  }

  // The arg0 condition has the bus daemon pass on only changes of the Player interface. The rule
  // names no sender, so one match serves all players and the handler tells them apart. The request
  // is asynchronous: true means it was queued, not that the daemon has accepted it.
  bool addMatch(sd_bus* b) {
    std::string propertiesRule = std::string("type='signal',interface='") + kPropertiesInterface +
                                 "',member='PropertiesChanged',path='" + kMprisObjectPath +
                                 "',arg0='" + kMprisPlayerInterface + "'";
    return sd_bus_add_match_async(b, nullptr, propertiesRule.c_str(), onPropertiesChanged,
                                  nullptr, this) >= 0;
  }
};

PropertyReader::PropertyReader(platform::BusLink& link, PropertyCache& players,
                               std::function<void(const std::string&, bool)> changed)
    : impl_(new Impl{link, players, std::move(changed)}) {}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
PropertyReader::~PropertyReader() = default;

bool PropertyReader::addMatch(sd_bus* bus) { return impl_->addMatch(bus); }
void PropertyReader::getAll(const std::string& name) { impl_->getAll(name); }
