/*
 * Keeps the state of each key and translates between it and JSON messages. Methods such as press()
 * and setVisible() return events built by keyEvent() for the caller to send; apply() takes the
 * plugin's messages, finds the key by its context and changes it, or logs why not. keysJson() then
 * merges what the plugin set with the manifest's pictures. Keys are added in the constructor
 * alone, so pointers into keys_ stay valid while the model lives. The state count of an action,
 * taken from its manifest images, bounds the state numbers accepted.
 */
#include "deck_model.h"
#include "text/utf8.h"

#include <algorithm>
#include <functional>

namespace deck {
namespace {

using platform::member;

// Has to match the action that defaultKeys() gives both volume keys, or keysJson() would not apply
// its fallback schema to them.
constexpr const char* kVolumeAction = "com.tarvix.applemusic.volume";
constexpr size_t kMaxSummary = 400;

bool isStateIndex(const Json& v, int count) {
  return v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() < count;
}

}  // namespace

// The numbers are column, then row, both from 0; column 3 of row 1 stays empty. Ids must be
// unique, since lookups and contexts rest on them. The volume keys share one action and differ by
// their settings.
std::vector<KeySpec> defaultKeys() {
  const std::string p = "com.tarvix.applemusic.";
  return {
      {"previous", p + "previous", 0, 0, Json::object()},
      {"play", p + "play", 1, 0, Json::object()},
      {"next", p + "next", 2, 0, Json::object()},
      {"shuffle", p + "shuffle", 3, 0, Json::object()},
      {"love", p + "love", 0, 1, Json::object()},
      // The up key starts without settings, as a key just dragged onto a
      // deck does; the plugin is expected to store its default.
      {"volumeDown", p + "volume", 1, 1, Json{{"currentSelectedID", "down"}}},
      {"volumeUp", p + "volume", 2, 1, Json::object()},
  };
}

std::string wireSummary(const Json& message) {
  Json copy = message;
  if (copy.is_object() && copy.contains("payload") && copy["payload"].is_object()) {
    Json& payload = copy["payload"];
    if (payload.contains("image") && payload["image"].is_string()) {
      const std::string& image = payload["image"].get_ref<const std::string&>();
      if (image.size() > 48) {
        // The new text is complete before the assignment replaces the string `image` refers to. An
        // image of 5022 bytes becomes its first 32 bytes plus "... (5022 bytes)", 48 bytes in all.
        payload["image"] = image.substr(0, 32) + "... (" + std::to_string(image.size()) + " bytes)";
      }
    }
  }
  std::string text = platform::dumpCompact(copy);
  // The cut counts bytes and can split a character; addLog() repairs the text when the summary is
  // logged.
  if (text.size() > kMaxSummary) text = text.substr(0, kMaxSummary) + "...";
  return text;
}

DeckModel::DeckModel(PluginManifest manifest, std::string deviceId, std::vector<KeySpec> keys,
                     const std::string& contextSalt)
    : manifest_(std::move(manifest)), deviceId_(std::move(deviceId)) {
  for (KeySpec& spec : keys) {
    DeckKey key;
    // Opaque to the plugin; stable for the run, so a key shown again after
    // hiding keeps its context, as on a real deck.
    key.context =
        std::to_string(std::hash<std::string>{}(contextSalt + "/" + spec.id)) + "-" + spec.id;
    // Copied before spec is moved from below. key.settings is the live value, while
    // key.spec.settings keeps what the key started with.
    key.settings = spec.settings;
    key.spec = std::move(spec);
    keys_.push_back(std::move(key));
  }
}

Json DeckModel::infoDocument() const {
  return Json{{"application", {{"version", "1.0.0"}, {"platform", "linux"}, {"language", "en"}}},
              {"devices", Json::array({{{"id", deviceId_},
                                        {"name", "Virtual deck"},
                                        {"type", 0},
                                        {"size", {{"columns", kColumns}, {"rows", kRows}}}}})}};
}

const DeckKey* DeckModel::key(const std::string& id) const {
  for (const DeckKey& k : keys_) {
    if (k.spec.id == id) return &k;
  }
  return nullptr;
}

// Casting const away is allowed because this method is not const, so the keys it reaches are not
// const either.
DeckKey* DeckModel::findById(const std::string& id) { return const_cast<DeckKey*>(key(id)); }

DeckKey* DeckModel::findByContext(const Json& context) {
  // A missing context ends here as well; get_ref would throw on a value that is not a string.
  if (!context.is_string()) return nullptr;
  for (DeckKey& k : keys_) {
    if (k.context == context.get_ref<const std::string&>()) return &k;
  }
  return nullptr;
}

// At least 1, so a key whose action is absent from the manifest or has no images still accepts
// state 0.
int DeckModel::stateCount(const DeckKey& key) const {
  auto it = manifest_.actions.find(key.spec.action);
  if (it == manifest_.actions.end() || it->second.stateImages.empty()) return 1;
  return static_cast<int>(it->second.stateImages.size());
}

Json DeckModel::keyEvent(const char* event, const DeckKey& key, const Json& extra) const {
  Json payload = {{"settings", key.settings},
                  {"coordinates", {{"column", key.spec.column}, {"row", key.spec.row}}},
                  {"state", key.state},
                  {"isInMultiAction", false}};
  // Members of `extra` replace those of the same name, which is how press() turns isInMultiAction
  // to true. `extra` must be an object, empty if there is nothing to add.
  payload.update(extra);
  return Json{{"event", event},
              {"action", key.spec.action},
              {"context", key.context},
              {"device", deviceId_},
              {"payload", payload}};
}

std::vector<Json> DeckModel::greetPlugin() const {
  Json deviceInfo = infoDocument()["devices"][0];
  deviceInfo.erase("id");  // the event names the device itself
  std::vector<Json> out;
  out.push_back({{"event", "deviceDidConnect"}, {"device", deviceId_}, {"deviceInfo", deviceInfo}});
  for (Json& e : appearAll()) out.push_back(std::move(e));
  return out;
}

std::vector<Json> DeckModel::appearAll() const {
  std::vector<Json> out;
  for (const DeckKey& k : keys_) {
    if (k.visible) out.push_back(keyEvent("willAppear", k, Json::object()));
  }
  return out;
}

// A press leaves the key's state alone; it changes when the plugin answers with "setState".
// desiredState is used for multi-actions and ignored otherwise.
std::vector<Json> DeckModel::press(const std::string& id, bool inMultiAction,
                                   int desiredState) const {
  const DeckKey* k = key(id);
  if (!k || !k->visible) return {};
  Json extra = Json::object();
  if (inMultiAction) extra = {{"isInMultiAction", true}, {"userDesiredState", desiredState}};
  return {keyEvent("keyDown", *k, extra), keyEvent("keyUp", *k, extra)};
}

std::vector<Json> DeckModel::setVisible(const std::string& id, bool visible) {
  DeckKey* k = findById(id);
  if (!k || k->visible == visible) return {};
  k->visible = visible;
  return {keyEvent(visible ? "willAppear" : "willDisappear", *k, Json::object())};
}

std::vector<Json> DeckModel::changeSettings(const std::string& id, const Json& settings) {
  DeckKey* k = findById(id);
  if (!k || !settings.is_object()) return {};
  // The new object replaces the old one whole, without merging. A hidden key stores it too but
  // gives no event; its next "willAppear" carries the settings.
  k->settings = settings;
  if (!k->visible) return {};
  return {keyEvent("didReceiveSettings", *k, Json::object())};
}

Json DeckModel::applicationEvent(bool launched) const {
  return Json{{"event", launched ? "applicationDidLaunch" : "applicationDidTerminate"},
              {"payload", {{"application", manifest_.watchedApplication}}}};
}

// The checks run from general to specific: event, log message, known command, context, then the
// command's own payload. Each refusal returns before the key is touched. A true result means the
// command was applied, even if the value was the same as before; log lines and property inspector
// messages return false although they were handled.
bool DeckModel::apply(const Json& message) {
  const Json& event = member(message, "event");
  if (!event.is_string()) {
    addLog("deck", "ignored a message without an \"event\": " + wireSummary(message));
    return false;
  }
  const std::string& name = event.get_ref<const std::string&>();
  const Json& payload = member(message, "payload");
  if (name == "logMessage") {
    const Json& text = member(payload, "message");
    if (text.is_string()) {
      addLog("plugin", text.get<std::string>());
    } else {
      addLog("deck", "\"logMessage\" without a message text");
    }
    return false;
  }
  // Each name here needs a branch in the chain below: a listed command without one would fall into
  // the last else and be logged as a property inspector message.
  static const char* kKeyCommands[] = {"setImage",
                                       "setTitle",
                                       "setState",
                                       "setSettings",
                                       "showAlert",
                                       "showOk",
                                       "sendToPropertyInspector"};
  // name is a std::string, so the comparison is by text and not by pointer.
  if (std::find(std::begin(kKeyCommands), std::end(kKeyCommands), name) == std::end(kKeyCommands)) {
    addLog("deck", "unknown command \"" + name + "\"");
    return false;
  }
  DeckKey* k = findByContext(member(message, "context"));
  if (!k) {
    addLog("deck", "\"" + name + "\" for an unknown context: " + wireSummary(message));
    return false;
  }
  const int count = stateCount(*k);
  // A missing or out-of-range "state" means every state of the key.
  auto forStates = [&](const std::function<void(int)>& f) {
    const Json& s = member(payload, "state");
    if (isStateIndex(s, count)) {
      f(s.get<int>());
    } else {
      for (int i = 0; i < count; ++i) f(i);
    }
  };
  if (name == "setImage") {
    const Json& image = member(payload, "image");
    // A missing image counts as null and removes the plugin's picture, so that keysJson() falls
    // back to the manifest.
    if (!image.is_null() &&
        !(image.is_string() && image.get_ref<const std::string&>().rfind("data:image/", 0) == 0)) {
      addLog("deck", "\"setImage\" for " + k->spec.id + " with an image that is not a data URL");
      return false;
    }
    forStates([&](int s) {
      if (image.is_null()) {
        k->images.erase(s);
      } else {
        k->images[s] = image.get<std::string>();
      }
    });
  } else if (name == "setTitle") {
    const Json& title = member(payload, "title");
    forStates([&](int s) {
      // An empty string is stored as a title; a missing or non-string title removes the stored
      // one.
      if (title.is_string()) {
        k->titles[s] = title.get<std::string>();
      } else {
        k->titles.erase(s);
      }
    });
  } else if (name == "setState") {
    const Json& s = member(payload, "state");
    // Stricter than forStates: a key shows one state at a time, so a bad index is refused instead
    // of meaning all of them.
    if (!isStateIndex(s, count)) {
      addLog("deck", "\"setState\" for " + k->spec.id +
                         " with an invalid state: " + platform::dumpCompact(s));
      return false;
    }
    k->state = s.get<int>();
  } else if (name == "setSettings") {
    if (!payload.is_object()) {
      addLog("deck", "\"setSettings\" for " + k->spec.id + " without a settings object");
      return false;
    }
    // The payload itself is the settings object, not a member of it.
    k->settings = payload;
  } else if (name == "showAlert") {
    ++k->alerts;
  } else if (name == "showOk") {
    ++k->oks;
  } else {  // sendToPropertyInspector: the deck has no property inspector
    addLog("deck",
           "to the property inspector of " + k->spec.id + ": " + platform::dumpCompact(payload));
    return false;
  }
  return true;
}

void DeckModel::addLog(const std::string& kind, const std::string& text) {
  // Numbers start at 1 and are not reused when old lines drop off the front, so a reader can pass
  // the last number it saw to logSince() and get no line twice. Lines dropped in between are lost
  // to it.
  log_.push_back({nextSeq_++, kind, platform::toValidUtf8(text)});
  while (log_.size() > kMaxLog) log_.pop_front();
}

std::vector<LogEntry> DeckModel::logSince(int64_t afterSeq) const {
  std::vector<LogEntry> out;
  for (const LogEntry& e : log_) {
    if (e.seq > afterSeq) out.push_back(e);
  }
  return out;
}

void DeckModel::forgetPluginDrawing() {
  for (DeckKey& k : keys_) {
    k.images.clear();
    k.titles.clear();
    k.state = 0;
  }
}

Json DeckModel::keysJson() const {
  Json out = Json::array();
  for (const DeckKey& k : keys_) {
    const int count = stateCount(k);
    auto found = manifest_.actions.find(k.spec.action);
    const ManifestAction* action = found != manifest_.actions.end() ? &found->second : nullptr;
    Json picture = nullptr;
    std::string source = "none";
    // The plugin's image for the current state wins, then the manifest's image for that state,
    // then none. An image set for state 1 is not shown while the key is in state 0.
    if (auto it = k.images.find(k.state); it != k.images.end()) {
      picture = it->second;
      source = "plugin";
    } else if (action) {
      const auto& images = action->stateImages;
      // The size test matters for an action without images, where state 0 is valid but there is
      // nothing at index 0.
      if (k.state < static_cast<int>(images.size()) && !images[k.state].empty()) {
        picture = "/folder/" + images[k.state];
        source = "manifest";
      }
    }
    auto title = k.titles.find(k.state);
    Json schema = action ? action->settings : Json::object();
    if (schema.empty() && k.spec.action == kVolumeAction) {
      // A volume key always has its direction, whatever the manifest says.
      schema = {{"currentSelectedID",
                 {{"default", "up"},
                  {"choices",
                   {{{"value", "up"}, {"name", "up"}}, {{"value", "down"}, {"name", "down"}}}}}}};
    }
    out.push_back({{"id", k.spec.id},
                   {"action", k.spec.action},
                   {"name", action ? action->name : ""},
                   {"context", k.context},
                   {"column", k.spec.column},
                   {"row", k.spec.row},
                   {"visible", k.visible},
                   {"state", k.state},
                   {"states", count},
                   {"settings", k.settings},
                   {"settingsSchema", schema},
                   {"picture", picture},
                   {"pictureSource", source},
                   {"title", title != k.titles.end() ? Json(title->second) : Json(nullptr)},
                   {"alerts", k.alerts},
                   {"oks", k.oks}});
  }
  return out;
}

}  // namespace deck
