// The virtual deck's keys and what the host keeps about them: context,
// coordinates, settings, state, the images and titles the plugin set. It
// builds the events the host sends for a key and carries out the commands
// the plugin sends back. No I/O: callers move the JSON over the wire.
// Single-threaded.
#ifndef APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_MODEL_H_
#define APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_MODEL_H_

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "deck_folder.h"
#include "json/json.h"

namespace deck {

using platform::Json;

// One key of the deck as laid out at start.
struct KeySpec {
  std::string id;      // name used by the page: "play", "volumeDown", ...
  std::string action;  // action identifier
  int column = 0;
  int row = 0;
  Json settings = Json::object();  // settings the host holds at start
};

// The seven keys: play, shuffle, love, next, previous, volume up, volume down.
std::vector<KeySpec> defaultKeys();

struct DeckKey {
  KeySpec spec;
  std::string context;
  bool visible = true;
  int state = 0;
  Json settings = Json::object();
  std::map<int, std::string> images;  // state → data URL the plugin set
  std::map<int, std::string> titles;  // state → title the plugin set
  int alerts = 0;                     // "showAlert" count
  int oks = 0;                        // "showOk" count
};

struct LogEntry {
  int64_t seq = 0;
  std::string kind;  // "plugin" (logMessage), "stderr", "deck", "wire"
  std::string text;
};

// A one-line summary of a message on the wire, with images shortened.
std::string wireSummary(const Json& message);

class DeckModel {
 public:
  static constexpr int kColumns = 4;
  static constexpr int kRows = 2;
  static constexpr size_t kMaxLog = 600;

  // `contextSalt` makes each run's contexts differ.
  DeckModel(PluginManifest manifest, std::string deviceId, std::vector<KeySpec> keys,
            const std::string& contextSalt);

  const std::string& deviceId() const { return deviceId_; }
  const PluginManifest& manifest() const { return manifest_; }
  // The info document passed to the plugin with "-info".
  Json infoDocument() const;

  const DeckKey* key(const std::string& id) const;
  const std::vector<DeckKey>& keys() const { return keys_; }

  // Events the host sends. Each returns the messages to send in order;
  // an unknown key id gives none.
  // What a host sends a plugin that just registered: "deviceDidConnect"
  // for the deck, then "willAppear" for every visible key.
  std::vector<Json> greetPlugin() const;
  std::vector<Json> appearAll() const;  // "willAppear" for every visible key
  std::vector<Json> press(const std::string& id, bool inMultiAction, int desiredState) const;
  std::vector<Json> setVisible(const std::string& id, bool visible);
  std::vector<Json> changeSettings(const std::string& id, const Json& settings);
  // "applicationDidLaunch" or "applicationDidTerminate" of the watched
  // application.
  Json applicationEvent(bool launched) const;

  // Carries out one command of the plugin. Returns true when a key changed.
  // Anything it cannot carry out is written to the log as a "deck" line.
  bool apply(const Json& message);

  // Forgets what a plugin that is gone drew: every key's images, titles and
  // state go back to the manifest's (state 0). Settings and visibility,
  // which the host keeps, stay.
  void forgetPluginDrawing();

  // The log; lines added since `afterSeq`.
  void addLog(const std::string& kind, const std::string& text);
  std::vector<LogEntry> logSince(int64_t afterSeq) const;
  int64_t lastLogSeq() const { return nextSeq_ - 1; }

  // What the page draws: every key with the picture to show.
  Json keysJson() const;

 private:
  DeckKey* findByContext(const Json& context);
  DeckKey* findById(const std::string& id);
  Json keyEvent(const char* event, const DeckKey& key, const Json& extra) const;
  int stateCount(const DeckKey& key) const;

  PluginManifest manifest_;
  std::string deviceId_;
  std::vector<DeckKey> keys_;
  std::deque<LogEntry> log_;
  int64_t nextSeq_ = 1;
};

}  // namespace deck

#endif  // APPLEMUSIC_TOOLS_VIRTUAL_DECK_DECK_MODEL_H_
