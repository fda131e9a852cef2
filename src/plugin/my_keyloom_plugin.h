// MyKeyloomPlugin: the plugin object that mirrors Music's state on the keys.
//
// One per process, created by the entry before the connection manager and
// living until the process ends. It keeps a mirror of Music's state as the
// last poll read it, the current track's artwork, the registry of visible
// keys, the two volume icons and the 2.0-second refresh timer, and refers to
// the connection manager without owning it. It runs scripts, reads its
// folder's files and makes its timer only through what it is handed. Main
// thread only; every handler runs to completion before the next event or
// tick.
#ifndef APPLEMUSIC_PLUGIN_MY_KEYLOOM_PLUGIN_H_
#define APPLEMUSIC_PLUGIN_MY_KEYLOOM_PLUGIN_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "host/klx_connection_manager.h"
#include "host/klx_events_protocol.h"
#include "json/json.h"
#include "io/run_loop.h"
#include "host/weak_ref.h"
#include "resources/plugin_files.h"
#include "scripts/script_runner.h"

// Music's player state as the plugin keeps it.
enum AppleMusicState : int64_t {
  AppleMusicStateStopped = 0,
  AppleMusicStatePlaying = 1,
  AppleMusicStatePaused = 2,
};

inline constexpr const char* kActionPlay = "com.tarvix.applemusic.play";
inline constexpr const char* kActionShuffle = "com.tarvix.applemusic.shuffle";
inline constexpr const char* kActionNext = "com.tarvix.applemusic.next";
inline constexpr const char* kActionPrevious = "com.tarvix.applemusic.previous";
inline constexpr const char* kActionVolume = "com.tarvix.applemusic.volume";
inline constexpr const char* kActionLove = "com.tarvix.applemusic.love";
inline constexpr const char* kAppleMusicBundleID = "com.apple.Music";
inline constexpr const char* kInfoTypeKey = "type";
inline constexpr const char* kVolumeUp = "up";
inline constexpr const char* kVolumeDown = "down";

inline constexpr std::chrono::milliseconds kRefreshInterval{2000};

// The volume direction a key event's payload holds: payload.settings.
// currentSelectedID unchanged, whatever its type, or "up" when the payload
// has no settings object or the settings have no such entry. Callers treat
// every value other than the text "down" as up.
platform::Json volumeDirectionFromPayload(const platform::Json& payload);

class MyKeyloomPlugin : public KLXEventsProtocol {
 public:
  // Context of a visible key → {"type": action identifier}.
  using ContextInfos = std::map<std::string, Json>;

  // `scheduler` makes the refresh timer, `scripts` runs the folder's
  // scripts, `files` reads its icons. None is owned; each must outlive the
  // plugin.
  MyKeyloomPlugin(platform::TimerScheduler& scheduler, ScriptRunner& scripts, PluginFiles& files);
  ~MyKeyloomPlugin() override;

  void setupIfNeeded();
  void refresh();
  void requestAndUpdateArtwork();
  void resetState();
  // `state` maps the labels of the state script's record to their texts;
  // absent when the poll failed.
  void updateState(const std::optional<std::map<std::string, std::string>>& state);
  void updateActions();
  // Writes the host log line of a failed state poll for `error`, unless its
  // error number is the one logged last.
  void logErrorIfNew(const ScriptErrorInfo& error);

  // KLXEventsProtocol.
  void setConnectionManager(KLXConnectionManager* manager) override;
  void keyDownForAction(const Json& action, const Json& context, const Json& payload,
                        const Json& device) override;
  void keyUpForAction(const Json& action, const Json& context, const Json& payload,
                      const Json& device) override;
  void willAppearForAction(const Json& action, const Json& context, const Json& payload,
                           const Json& device) override;
  void willDisappearForAction(const Json& action, const Json& context, const Json& payload,
                              const Json& device) override;
  void didReceiveSettingsForAction(const Json& action, const Json& context, const Json& payload,
                                   const Json& device) override;
  void deviceDidConnect(const Json& device, const Json& deviceInfo) override;
  void deviceDidDisconnect(const Json& device) override;
  void applicationDidLaunch(const Json& payload) override;
  void applicationDidTerminate(const Json& payload) override;

  // Fields: getters and setters that only read and write.
  bool isAppleMusicRunning() const { return isAppleMusicRunning_; }
  void setIsAppleMusicRunning(bool v) { isAppleMusicRunning_ = v; }
  int64_t appleMusicState() const { return appleMusicState_; }
  void setAppleMusicState(int64_t v) { appleMusicState_ = v; }
  bool isAppleMusicShuffling() const { return isAppleMusicShuffling_; }
  void setIsAppleMusicShuffling(bool v) { isAppleMusicShuffling_ = v; }
  bool isAppleMusicRepeating() const { return isAppleMusicRepeating_; }
  void setIsAppleMusicRepeating(bool v) { isAppleMusicRepeating_ = v; }
  bool isCurrentTrackLove() const { return isCurrentTrackLove_; }
  void setIsCurrentTrackLove(bool v) { isCurrentTrackLove_ = v; }
  const std::optional<std::string>& trackArtist() const { return trackArtist_; }
  void setTrackArtist(std::optional<std::string> v) { trackArtist_ = std::move(v); }
  const std::optional<std::string>& trackID() const { return trackID_; }
  void setTrackID(std::optional<std::string> v) { trackID_ = std::move(v); }
  const std::optional<std::string>& trackName() const { return trackName_; }
  void setTrackName(std::optional<std::string> v) { trackName_ = std::move(v); }
  const std::optional<std::string>& currentArtworkBase64() const { return currentArtworkBase64_; }
  void setCurrentArtworkBase64(std::optional<std::string> v) {
    currentArtworkBase64_ = std::move(v);
  }
  platform::Timer* refreshTimer() const { return refreshTimer_.get(); }
  void setRefreshTimer(std::unique_ptr<platform::Timer> v) { refreshTimer_ = std::move(v); }
  const std::optional<ContextInfos>& knownContextInfos() const { return knownContextInfos_; }
  void setKnownContextInfos(std::optional<ContextInfos> v) { knownContextInfos_ = std::move(v); }
  int32_t previousErrorNumber() const { return previousErrorNumber_; }
  void setPreviousErrorNumber(int32_t v) { previousErrorNumber_ = v; }
  const std::optional<std::string>& base64VolumeUpIconString() const {
    return base64VolumeUpIconString_;
  }
  void setBase64VolumeUpIconString(std::optional<std::string> v) {
    base64VolumeUpIconString_ = std::move(v);
  }
  const std::optional<std::string>& base64VolumeDownIconString() const {
    return base64VolumeDownIconString_;
  }
  void setBase64VolumeDownIconString(std::optional<std::string> v) {
    base64VolumeDownIconString_ = std::move(v);
  }
  // The connection manager, or null once it is gone.
  KLXConnectionManager* connectionManager() const { return connectionManager_.get(); }

 private:
  // The volume key's icon for a "currentSelectedID" of `direction`.
  const std::optional<std::string>& volumeIcon(const platform::Json& direction) const {
    return direction == kVolumeDown ? base64VolumeDownIconString_ : base64VolumeUpIconString_;
  }

  platform::TimerScheduler& scheduler_;
  ScriptRunner& scripts_;
  PluginFiles& files_;
  bool isAppleMusicRunning_ = false;
  int64_t appleMusicState_ = AppleMusicStateStopped;
  bool isAppleMusicShuffling_ = false;
  bool isAppleMusicRepeating_ = false;
  bool isCurrentTrackLove_ = false;
  std::optional<std::string> trackArtist_;
  std::optional<std::string> trackID_;
  std::optional<std::string> trackName_;
  std::optional<std::string> currentArtworkBase64_;
  std::unique_ptr<platform::Timer> refreshTimer_;
  std::optional<ContextInfos> knownContextInfos_;
  int32_t previousErrorNumber_ = 0;
  std::optional<std::string> base64VolumeUpIconString_;
  std::optional<std::string> base64VolumeDownIconString_;
  platform::WeakRef<KLXConnectionManager> connectionManager_;
};

#endif  // APPLEMUSIC_PLUGIN_MY_KEYLOOM_PLUGIN_H_
