#include "mpris/stream_step.h"

std::optional<StreamLevel> steppedLevel(const StreamLevel& now, bool up) {
  if (!pa_cvolume_valid(&now.volume)) return std::nullopt;
  StreamLevel next = now;
  if (up) {
    next.muted = false;
    // At or above 100 % already (the user's own boost): up keeps it.
    if (pa_cvolume_max(&now.volume) < PA_VOLUME_NORM) {
      pa_cvolume_inc_clamp(&next.volume, kStreamVolumeStep, PA_VOLUME_NORM);
    }
  } else {
    pa_cvolume_dec(&next.volume, kStreamVolumeStep);
  }
  if (next.muted == now.muted && pa_cvolume_equal(&next.volume, &now.volume)) return std::nullopt;
  return next;
}
