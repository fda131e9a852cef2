// KLXConnectionManager: the plugin's only link to the host.
//
// Owns the WebSocket client, opens the connection at construction, sends the
// registration when it opens, decodes each incoming message into a call of
// the events interface on its delegate, and offers one operation per command.
// Main thread only. The delegate is referred to weakly: once it is destroyed,
// events are dropped silently. No operation throws or reports failure; a
// command that cannot be sent is logged and dropped.
#ifndef APPLEMUSIC_HOST_KLX_CONNECTION_MANAGER_H_
#define APPLEMUSIC_HOST_KLX_CONNECTION_MANAGER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "host/klx_event_reader.h"
#include "host/klx_events_protocol.h"
#include "json/json.h"
#include "host/weak_ref.h"
#include "io/websocket_client.h"

class KLXConnectionManager : public platform::WebSocketClientDelegate {
 public:
  using Json = platform::Json;
  // Ends the process with the given status (the entry stops its run loop,
  // so it returns that status at once).
  using Terminate = std::function<void(int status)>;
  // Writes one line to the diagnostic log (the entry passes
  // platform::logLine).
  using Log = std::function<void(const std::string& line)>;

  // Stores the values, calls delegate->setConnectionManager(this), reads the
  // info document, creates the client for "ws://127.0.0.1:PORT" with
  // `makeClient` and opens it. `delegate` is not owned and may be null.
  // The entry hands in all three functions; an empty one does nothing (no
  // client: the manager stays unconnected).
  KLXConnectionManager(int32_t port, std::optional<std::string> pluginUUID,
                       std::optional<std::string> registerEvent, std::optional<std::string> info,
                       KLXEventsProtocol* delegate, platform::WebSocketClientFactory makeClient,
                       Terminate terminate, Log log);
  ~KLXConnectionManager() override;
  KLXConnectionManager(const KLXConnectionManager&) = delete;
  KLXConnectionManager& operator=(const KLXConnectionManager&) = delete;

  // Commands. Each sends at most one message; see the .cc for when nothing
  // is sent. Absent arguments are std::nullopt or a null Json.
  void setTitle(const std::optional<std::string>& title, const Json& context, int32_t target,
                int32_t state);
  void setImage(const std::optional<std::string>& image, const Json& context, int32_t target,
                int32_t state);
  void showAlertForContext(const Json& context);
  void showOKForContext(const Json& context);
  void setSettings(const Json& settings, const Json& context);
  void setState(const Json& state, const Json& context);
  void logMessage(const std::optional<std::string>& message);
  void sendToPropertyInspector(const Json& payload, const Json& action, const Json& context);

  // Properties.
  platform::WebSocketClient* socket() const { return socket_.get(); }
  int32_t port() const { return port_; }
  const std::optional<std::string>& pluginUUID() const { return pluginUUID_; }
  const std::optional<std::string>& registerEvent() const { return registerEvent_; }
  const Json& applicationVersion() const { return applicationVersion_; }
  const Json& applicationPlatform() const { return applicationPlatform_; }
  const Json& applicationLanguage() const { return applicationLanguage_; }
  const Json& devicesInfo() const { return devicesInfo_; }
  KLXEventsProtocol* delegate() const { return delegate_.get(); }

  void setPort(int32_t port) { port_ = port; }
  void setPluginUUID(std::optional<std::string> v) { pluginUUID_ = std::move(v); }
  void setRegisterEvent(std::optional<std::string> v) { registerEvent_ = std::move(v); }
  void setApplicationVersion(Json v) { applicationVersion_ = std::move(v); }
  void setApplicationPlatform(Json v) { applicationPlatform_ = std::move(v); }
  void setApplicationLanguage(Json v) { applicationLanguage_ = std::move(v); }
  void setDevicesInfo(Json v) { devicesInfo_ = std::move(v); }
  void setDelegate(KLXEventsProtocol* d) { delegate_ = d ? d->weakRef() : platform::WeakRef<KLXEventsProtocol>(); }

  // A reference that reads as null once this manager is destroyed.
  platform::WeakRef<KLXConnectionManager> weakRef() const { return anchor_.ref(); }

  // WebSocketClientDelegate.
  void webSocketDidOpen() override;
  void webSocketDidReceiveMessage(const platform::WebSocketMessage& message) override;
  void webSocketDidFail(const std::string& error) override;
  void webSocketDidClose(int code, const std::string& reason, bool clean) override;

 private:
  // Sends the text of a command; logs `failureLine` + the client's error
  // when the send fails.
  void send(std::string message, const char* failureLine);

  platform::WeakAnchor<KLXConnectionManager> anchor_;
  std::unique_ptr<platform::WebSocketClient> socket_;
  int32_t port_ = 0;
  std::optional<std::string> pluginUUID_;
  std::optional<std::string> registerEvent_;
  Json applicationVersion_;
  Json applicationPlatform_;
  Json applicationLanguage_;
  Json devicesInfo_;
  platform::WeakRef<KLXEventsProtocol> delegate_;
  KLXEventReader reader_;
  Terminate terminate_;
  Log log_;
  bool closed_ = false;
};

#endif  // APPLEMUSIC_HOST_KLX_CONNECTION_MANAGER_H_
