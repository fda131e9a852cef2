// One press on one stream: the step, its limits, the balance and mute.
#include "mpris/stream_step.h"

#include <gtest/gtest.h>

namespace {

// Values past the given channels stay zero from the struct's initialiser, and the channel count
// decides which ones libpulse reads.
StreamLevel level(std::vector<pa_volume_t> channels, bool muted = false) {
  StreamLevel l;
  l.volume.channels = static_cast<uint8_t>(channels.size());
  for (size_t i = 0; i < channels.size(); ++i) l.volume.values[i] = channels[i];
  l.muted = muted;
  return l;
}

std::vector<pa_volume_t> channels(const StreamLevel& l) {
  return std::vector<pa_volume_t>(l.volume.values, l.volume.values + l.volume.channels);
}

TEST(StreamStepTest, StepsLimitsBalanceAndMute) {
  constexpr pa_volume_t N = PA_VOLUME_NORM;
  struct Case {
    const char* what;
    StreamLevel now;
    bool up;
    std::optional<std::vector<pa_volume_t>> after;  // absent: no change
    bool mutedAfter;
  };
  // Expected values are exact integers. In the balance case N is 65536, so the loud channel goes
  // to 58982 and the half-loud one from 32768 to 29491, still half. The boost of 85197 is 130 % of
  // N rounded up and drops by the same 6554, not to 100 %. 3000 is less than one step, so it stops
  // at 0 instead of wrapping round.
  const Case cases[] = {
      {"down from 100 %", level({N, N}), false, {{N - 6554, N - 6554}}, false},
      {"up to 100 % at most", level({N - 1000, N - 1000}), true, {{N, N}}, false},
      {"up at 100 %: nothing", level({N, N}), true, std::nullopt, false},
      {"up from a boost: stays", level({N * 13 / 10}), true, std::nullopt, false},
      {"down from a boost: one step", level({85197}), false, {{85197 - 6554}}, false},
      {"down at silence: nothing", level({0, 0}), false, std::nullopt, false},
      {"down near silence: to silence", level({3000}), false, {{0}}, false},
      {"balance kept", level({N, N / 2}), false, {{N - 6554, (N - 6554) / 2}}, false},
      {"up unmutes", level({N}, true), true, {{N}}, false},
      {"up on silence unmuted rises", level({0, 0}), true, {{6554, 6554}}, false},
      {"down leaves muted", level({N}, true), false, {{N - 6554}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<StreamLevel> next = steppedLevel(c.now, c.up);
    // A mismatch ends the test here, so past the next line both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(next.has_value(), c.after.has_value());
    if (!next) continue;
    EXPECT_EQ(channels(*next), *c.after);
    EXPECT_EQ(next->muted, c.mutedAfter);
  }
  EXPECT_FALSE(steppedLevel(StreamLevel{}, true));  // no channels: no volume
}

}  // namespace
