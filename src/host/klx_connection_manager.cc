#include "host/klx_connection_manager.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <type_traits>

#include "json/json_tape.h"
#include "json/json_writer.h"

namespace {

using platform::Json;

// Binary data as the platform describes it in log lines: the length, then
// the bytes in hex, all of them for short data and the first 16 and last 8
// otherwise.
std::string describeData(std::string_view data) {
  auto hex = [](std::string_view bytes, bool grouped) {
    std::string out;
    char buf[3];
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (grouped && i > 0 && i % 4 == 0) out += ' ';
      std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned char>(bytes[i]));
      out += buf;
    }
    return out;
  };
  std::string out = "{length = " + std::to_string(data.size()) + ", bytes = 0x";
  if (data.size() <= 24) return out + hex(data, false) + "}";
  return out + hex(data.substr(0, 16), true) + " ... " + hex(data.substr(data.size() - 8), true) +
         " }";
}

}  // namespace

KLXConnectionManager::KLXConnectionManager(int32_t port, std::optional<std::string> pluginUUID,
                                           std::optional<std::string> registerEvent,
                                           std::optional<std::string> info,
                                           KLXEventsProtocol* delegate,
                                           platform::WebSocketClientFactory makeClient,
                                           Terminate terminate, Log log)
    : anchor_(this),
      port_(port),
      pluginUUID_(std::move(pluginUUID)),
      registerEvent_(std::move(registerEvent)),
      terminate_(std::move(terminate)),
      log_(std::move(log)) {
  if (!log_) log_ = [](const std::string&) {};
  setDelegate(delegate);
  if (delegate) delegate->setConnectionManager(this);

  // The info text is read from a tape, so that only the four members kept
  // are built. A text that is absent, not JSON, or shaped otherwise leaves
  // the values absent (member() finds nothing in what is not an object). An
  // "application" member that is there but no object makes the document
  // unreadable as a whole: the devices are left absent too.
  platform::JsonTape tape;
  if (info && tape.parse(*info)) {
    using Tape = platform::JsonTape;
    const Tape::Index application = tape.member(0, "application");
    if (application == Tape::kNone || tape.kind(application) == Tape::Kind::kObject) {
      auto take = [&tape](Tape::Index object, std::string_view key, Json& slot) {
        if (object == Tape::kNone) return;
        const Tape::Index value = tape.member(object, key);
        if (value != Tape::kNone) tape.assign(value, slot);
      };
      take(application, "version", applicationVersion_);
      take(application, "platform", applicationPlatform_);
      take(application, "language", applicationLanguage_);
      take(0, "devices", devicesInfo_);
    }
  }

  if (!makeClient) return;  // no client: the manager stays unconnected
  socket_ = makeClient("ws://127.0.0.1:" + std::to_string(port_));
  if (!socket_) return;
  socket_->setDelegate(this);
  socket_->open();
}

KLXConnectionManager::~KLXConnectionManager() {
  // The client must not call back into a manager being destroyed.
  if (socket_) socket_->setDelegate(nullptr);
  socket_.reset();
}

void KLXConnectionManager::send(std::string message, const char* failureLine) {
  // A command issued while the manager is still being built finds no client.
  if (!socket_) return;
  std::optional<std::string> error = socket_->send(std::move(message));
  if (error) log_(std::string(failureLine) + *error);
}

// Commands. Each is written straight into the text of its frame, members in
// the order of their keys, pretty or compact as the host expects of each.
// Each sends nothing, and logs nothing, when an argument it needs is absent
// (null), and logMessage also when the message is empty. "title" and
// "image" are left out of the payload when absent; "target" and "state" are
// always there.

namespace {

// {"context": CONTEXT, "event": EVENT, "payload": {...}}, the payload's own
// members written by `payload`; no payload at all when it is null.
template <class Payload>
std::string contextCommand(const char* event, const Json& context, bool pretty, Payload payload,
                           size_t sizeHint = 0) {
  std::string text;
  text.reserve(sizeHint + 128);
  platform::JsonWriter w(text, pretty);
  w.beginObject();
  w.key("context");
  w.value(context);
  w.key("event");
  w.value(event);
  if constexpr (!std::is_same_v<Payload, std::nullptr_t>) {
    w.key("payload");
    payload(w);
  }
  w.endObject();
  return text;
}

}  // namespace

void KLXConnectionManager::setTitle(const std::optional<std::string>& title, const Json& context,
                                    int32_t target, int32_t state) {
  if (context.is_null()) return;
  send(contextCommand("setTitle", context, true,
                      [&](platform::JsonWriter& w) {
                        w.beginObject();
                        w.key("state");
                        w.value(int64_t{state});
                        w.key("target");
                        w.value(int64_t{target});
                        if (title) {
                          w.key("title");
                          w.value(std::string_view(*title));
                        }
                        w.endObject();
                      },
                      title ? title->size() : 0),
       "Failed to change the title due to error ");
}

void KLXConnectionManager::setImage(const std::optional<std::string>& image, const Json& context,
                                    int32_t target, int32_t state) {
  if (context.is_null()) return;
  send(contextCommand("setImage", context, true,
                      [&](platform::JsonWriter& w) {
                        w.beginObject();
                        if (image) {
                          w.key("image");
                          w.value(std::string_view(*image));
                        }
                        w.key("state");
                        w.value(int64_t{state});
                        w.key("target");
                        w.value(int64_t{target});
                        w.endObject();
                      },
                      image ? image->size() : 0),
       "Failed to change the image due to error ");
}

void KLXConnectionManager::showAlertForContext(const Json& context) {
  if (context.is_null()) return;
  send(contextCommand("showAlert", context, true, nullptr),
       "Failed to show the alert due to error ");
}

void KLXConnectionManager::showOKForContext(const Json& context) {
  if (context.is_null()) return;
  send(contextCommand("showOk", context, true, nullptr), "Failed to show OK due to error ");
}

void KLXConnectionManager::setSettings(const Json& settings, const Json& context) {
  if (settings.is_null() || context.is_null()) return;
  send(contextCommand("setSettings", context, false,
                      [&](platform::JsonWriter& w) { w.value(settings); }),
       "Failed to change the settings due to error ");
}

void KLXConnectionManager::setState(const Json& state, const Json& context) {
  if (state.is_null() || context.is_null()) return;
  send(contextCommand("setState", context, true,
                      [&](platform::JsonWriter& w) {
                        w.beginObject();
                        w.key("state");
                        w.value(state);
                        w.endObject();
                      }),
       "Failed to change the state due to error ");
}

void KLXConnectionManager::logMessage(const std::optional<std::string>& message) {
  if (!message || message->empty()) return;
  std::string text;
  platform::JsonWriter w(text, true);
  w.beginObject();
  w.key("event");
  w.value("logMessage");
  w.key("payload");
  w.beginObject();
  w.key("message");
  w.value(std::string_view(*message));
  w.endObject();
  w.endObject();
  send(std::move(text), "Failed to log the message due to error ");
}

void KLXConnectionManager::sendToPropertyInspector(const Json& payload, const Json& action,
                                                   const Json& context) {
  if (payload.is_null() || action.is_null() || context.is_null()) return;
  std::string text;
  platform::JsonWriter w(text, false);
  w.beginObject();
  w.key("action");
  w.value(action);
  w.key("context");
  w.value(context);
  w.key("event");
  w.value("sendToPropertyInspector");
  w.key("payload");
  w.value(payload);
  w.endObject();
  send(std::move(text), "Failed to send the payload to the property inspector due to error ");
}

void KLXConnectionManager::webSocketDidOpen() {
  std::string text;
  platform::JsonWriter w(text, true);
  w.beginObject();
  w.key("event");
  w.value(registerEvent_ ? Json(*registerEvent_) : Json());
  w.key("uuid");
  w.value(pluginUUID_ ? Json(*pluginUUID_) : Json());
  w.endObject();
  send(std::move(text), "Failed to register the plugin due to error ");
}

void KLXConnectionManager::webSocketDidReceiveMessage(const platform::WebSocketMessage& message) {
  KLXEventReader::Outcome outcome = KLXEventReader::Outcome::kUndecodable;
  try {
    outcome = reader_.read(message.bytes, delegate_.get());
  } catch (...) {
    // Whatever a handler throws ends this message only; the connection and
    // the next message are unaffected.
    outcome = KLXEventReader::Outcome::kUndecodable;
  }
  // Text that is not JSON is dropped without a word.
  if (outcome != KLXEventReader::Outcome::kUndecodable) return;
  log_("Failed to parse the JSON data: " +
       (message.binary ? describeData(message.bytes) : std::string(message.bytes)));
}

void KLXConnectionManager::webSocketDidFail(const std::string& error) {
  log_("The socket could not be opened due to the error " + error);
}

void KLXConnectionManager::webSocketDidClose(int, const std::string& reason, bool) {
  if (closed_) return;
  closed_ = true;
  log_("Websocket closed with reason: " + reason);
  if (terminate_) terminate_(0);
}
