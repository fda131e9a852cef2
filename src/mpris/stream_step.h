// One volume press on one sound server stream: the step and its limits.
//
// The step is the MPRIS path's 10 %, as the desktop's mixers show volume:
// 6554 of PA_VOLUME_NORM's 65536 (rounded), taken off or added to the
// loudest channel with every channel scaled alike, so the balance between
// them is kept (pa_cvolume_inc_clamp, pa_cvolume_dec). A press never raises a
// stream above 100 % and never moves it the wrong way: up on a stream at
// 130 % leaves it there, down takes it to 120 %. Up on a muted stream unmutes
// it; down lowers it and leaves it muted. Pure (libpulse's volume helpers,
// loaded at their first call); any thread.
#ifndef APPLEMUSIC_MPRIS_STREAM_STEP_H_
#define APPLEMUSIC_MPRIS_STREAM_STEP_H_

#include <pulse/volume.h>

#include <optional>

inline constexpr pa_volume_t kStreamVolumeStep = 6554;

struct StreamLevel {
  pa_cvolume volume{};
  bool muted = false;
};

// The level after one press (`up` or down); absent when the press changes
// nothing (up at or above 100 % and not muted, down at silence) or `now`
// holds no valid volume.
std::optional<StreamLevel> steppedLevel(const StreamLevel& now, bool up);

#endif  // APPLEMUSIC_MPRIS_STREAM_STEP_H_
