// The properties of one MPRIS player as the built-in scripts keep them, and
// how they are read from the bus.
//
// A player's Player-interface properties arrive as an a{sv} dictionary: whole
// from GetAll, in parts from PropertiesChanged. applyPlayerProperties folds
// either into a MprisProperties, keeping what the dictionary does not name.
// Values of the wrong type are skipped (the player keeps its last value);
// texts longer than kMaxMprisText are cut at a UTF-8 boundary, and an art URL
// longer than kMaxArtUrl is replaced by a marker that no artwork reader
// accepts, so a 10 MB title or a 50 MB data: URL costs no more than a copy of
// the cap. Nothing throws.
//
// PropertyReader keeps a PropertyCache filled from the bus: a GetAll when
// asked (one at a time per player), and the players' PropertiesChanged
// signals, each folded into the player that sent it (signals come from the
// owner's unique name); a signal that names a property as invalidated is
// followed by a GetAll. `changed` runs after each answer and signal that
// counts (see property_cache.h), with whether the player's state differs
// now. Main thread only.
#ifndef APPLEMUSIC_MPRIS_MPRIS_PROPERTIES_H_
#define APPLEMUSIC_MPRIS_MPRIS_PROPERTIES_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

struct sd_bus;
struct sd_bus_message;
class PropertyCache;
namespace platform {
class BusLink;
}

inline constexpr size_t kMaxMprisText = 4096;
// Enough for a data: URL of a 12 MiB picture.
inline constexpr size_t kMaxArtUrl = size_t{16} << 20;
inline constexpr const char* kArtUrlTooLong = "toolong:";

struct MprisProperties {
  std::string playbackStatus = "Stopped";  // "Playing", "Paused" or "Stopped"
  std::optional<bool> shuffle;             // absent: the player has no Shuffle
  std::string loopStatus = "None";         // "None", "Track" or "Playlist"
  std::optional<double> volume;
  bool canControl = true;
  bool canPlay = true;
  bool canPause = true;
  bool canGoNext = true;
  bool canGoPrevious = true;
  bool hasRatingsExtension = false;
  // From Metadata. trackIdIsObjectPath is false when the player sent the
  // identifier as a string (a quirk of some players).
  std::string trackId;
  bool trackIdIsObjectPath = false;
  std::string title;
  std::string artist;  // the artists joined by ", "
  std::string url;     // xesam:url
  std::string artUrl;
  std::optional<double> userRating;

  // The text that changes when the track does. Some players send one
  // identifier for every track, so the URL and the title count too, and the
  // art URL, so that artwork that arrives a moment after the track is
  // fetched.
  std::string trackKey() const;
  bool operator==(const MprisProperties&) const = default;
};

// Reads an a{sv} dictionary of Player properties from `message` (positioned
// at it) into `properties`. Returns false when the message is not such a
// dictionary; what was read before the fault is kept.
bool applyPlayerProperties(sd_bus_message* message, MprisProperties& properties);

class PropertyReader {
 public:
  // `link` and `players` are not owned and must outlive this.
  PropertyReader(platform::BusLink& link, PropertyCache& players,
                 std::function<void(const std::string& name, bool changed)> changed);
  ~PropertyReader();
  PropertyReader(const PropertyReader&) = delete;
  PropertyReader& operator=(const PropertyReader&) = delete;

  // Adds the PropertiesChanged match to a new connection; false when it
  // could not be added.
  bool addMatch(sd_bus* bus);
  // Reads `name`'s properties, unless a read of them is under way.
  void getAll(const std::string& name);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

#endif  // APPLEMUSIC_MPRIS_MPRIS_PROPERTIES_H_
