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
#ifndef APPLEMUSIC_MPRIS_MPRIS_PROPERTIES_H_
#define APPLEMUSIC_MPRIS_MPRIS_PROPERTIES_H_

#include <cstddef>
#include <optional>
#include <string>

struct sd_bus_message;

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

#endif  // APPLEMUSIC_MPRIS_MPRIS_PROPERTIES_H_
