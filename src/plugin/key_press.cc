// Key presses: pick a script from the fixed table, run it, redraw.
#include "plugin/key_press.h"

#include <cmath>

#include "plugin/my_keyloom_plugin.h"
#include "scripts/music_scripts.h"

using platform::Json;

namespace {

// A text read as a boolean the way the platform's string conversion reads
// it: after leading spaces and tabs, one optional sign and any zeros, true
// when a digit 1-9 or one of "Y", "y", "T", "t" follows; whatever comes
// after is ignored. So "yes", "true", " 2", "-1", "007" are true; "no",
// "false", "0", "0.5", "" are false.
bool textAsBoolean(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < text.size() && text[i] == '0') ++i;
  if (i >= text.size()) return false;
  const char c = text[i];
  return (c >= '1' && c <= '9') || c == 'Y' || c == 'y' || c == 'T' || c == 't';
}

}  // namespace

bool isInMultiActionFromPayload(const Json& payload) {
  const Json& v = platform::member(payload, "isInMultiAction");
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;  // unsigned values too
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return textAsBoolean(v.get_ref<const std::string&>());
  return false;
}

uint32_t userDesiredStateFromPayload(const Json& payload) {
  const Json& v = platform::member(payload, "userDesiredState");
  // A JSON boolean is a number to the platform: true is 1.
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  // Unsigned values too: their low 32 bits come through the signed read.
  if (v.is_number_integer()) return static_cast<uint32_t>(v.get<int64_t>());
  if (v.is_number_float()) {
    double d = std::trunc(v.get<double>());
    // Out of range of a 64-bit integer the conversion would be undefined.
    if (!std::isfinite(d) || d <= -9.2e18 || d >= 9.2e18) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(d));
  }
  return 0;
}

const char* scriptForKeyPress(const Json& action, const Json& payload, bool isAppleMusicRunning) {
  if (!isAppleMusicRunning) return kScriptLaunch;
  if (!action.is_string()) return nullptr;
  const std::string& a = action.get_ref<const std::string&>();
  bool multi = isInMultiActionFromPayload(payload);
  // In a multi-action, desired state 1 (the "on" look) asks to turn it off.
  bool turnOff = multi && userDesiredStateFromPayload(payload) == 1;
  auto pick = [&](const char* toggle, const char* off, const char* on) {
    return !multi ? toggle : turnOff ? off : on;
  };
  if (a == kActionPlay) return pick(kScriptPlayPause, kScriptPause, kScriptPlay);
  if (a == kActionShuffle) {
    return pick(kScriptShufflingToggle, kScriptShufflingOff, kScriptShufflingOn);
  }
  if (a == kActionLove) return pick(kScriptLoveToggle, kScriptLoveOff, kScriptLoveOn);
  if (a == kActionNext) return kScriptNextTrack;
  if (a == kActionPrevious) return kScriptPreviousTrack;
  if (a == kActionVolume) {
    return volumeDirectionFromPayload(payload) == kVolumeDown ? kScriptVolumeDown : kScriptVolumeUp;
  }
  return nullptr;
}

void MyKeyloomPlugin::keyDownForAction(const Json& action, const Json& /*context*/,
                                       const Json& payload, const Json& /*device*/) {
  const char* script = scriptForKeyPress(action, payload, isAppleMusicRunning_);
  if (!script) return;
  // A script that cannot be loaded ends the press quietly; one that ran,
  // successfully or not, is followed by a redraw. Its result is not used.
  if (!scripts_.runPluginScript(script)) return;
  updateActions();
}

void MyKeyloomPlugin::keyUpForAction(const Json&, const Json&, const Json&, const Json&) {}
