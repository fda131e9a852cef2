// MprisTestPlayer: a small MPRIS player of the tests' own on a session bus.
//
// It owns org.mpris.MediaPlayer2.NAME and serves the Player interface (with
// a writable Shuffle, LoopStatus and Volume, unlike Debian's mpv-mpris) and
// the rating extension, on a thread of its own. Its knobs let a test play
// every kind of player: one that signals or never does, one that never
// answers a call, one without ratings, one that sends its track identifier
// as a string or the same one for every track, hostile metadata. Every
// method call it receives is recorded. All public calls are thread-safe;
// `edit` runs on the player's thread and emits PropertiesChanged afterwards
// (when signals are on) for what the edit changed.
#ifndef APPLEMUSIC_TESTS_MPRIS_TEST_PLAYER_H_
#define APPLEMUSIC_TESTS_MPRIS_TEST_PLAYER_H_

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct sd_bus;

struct TestTrack {
  std::string trackId;  // an object path unless trackIdAsString
  std::string title;
  std::string artist;
  std::string artUrl;
  std::optional<double> userRating;
};

struct TestPlayerState {
  std::string desktopEntry = "testplayer";
  std::string playbackStatus = "Paused";
  std::string loopStatus = "None";
  bool shuffle = false;
  double volume = 0.5;
  bool canGoNext = true;
  bool canGoPrevious = true;
  bool canControl = true;
  bool hasRatingsExtension = true;
  bool trackIdAsString = false;
  bool volumeReadOnly = false;
  std::vector<TestTrack> tracks;
  size_t current = 0;
  // Behaviour.
  bool signals = true;      // emits PropertiesChanged
  bool answerCalls = true;  // replies to method calls at all
};

class MprisTestPlayer {
 public:
  // Connects to `busAddress` and takes the name org.mpris.MediaPlayer2.`name`
  // with three default tracks. Check ready().
  MprisTestPlayer(std::string busAddress, std::string name);
  ~MprisTestPlayer();
  MprisTestPlayer(const MprisTestPlayer&) = delete;
  MprisTestPlayer& operator=(const MprisTestPlayer&) = delete;

  bool ready() const { return ready_; }
  std::string busName() const { return "org.mpris.MediaPlayer2." + name_; }

  // Changes the state on the player's thread, then signals the properties
  // that differ (Metadata as a whole when the track changed).
  void edit(const std::function<void(TestPlayerState&)>& change);
  TestPlayerState state();
  // The methods called and properties set so far, as "Play",
  // "Set Shuffle true", "Set Volume 0.6", "SetRating /t/1 1"...
  std::vector<std::string> calls();
  // Waits until `calls()` holds `call`.
  bool waitForCall(const std::string& call, std::chrono::milliseconds timeout);
  // Gives up the bus name and disconnects at once.
  void quit();

  // The sd-bus callbacks (public only so the vtables can name them).
  struct Vtables;

 private:
  friend struct Vtables;
  void loop();
  void runOnThread(std::function<void()> f);
  void emitChanges(const TestPlayerState& before);
  void record(std::string call);

  std::string address_;
  std::string name_;
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  bool ready_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  TestPlayerState state_;  // player thread only, copies under mu_
  std::deque<std::function<void()>> tasks_;
  std::vector<std::string> calls_;
  std::thread thread_;
};

#endif  // APPLEMUSIC_TESTS_MPRIS_TEST_PLAYER_H_
