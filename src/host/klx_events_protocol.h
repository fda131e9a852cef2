// The events interface: how the connection manager calls the plugin.
//
// One required operation and nine optional ones with empty default bodies.
// Arguments are the members of the host's message handed on unchanged and
// unchecked: any of them may be null (absent) or of an unexpected JSON type,
// and implementations must check before use. Called on the main thread, one
// event at a time, in the order the messages arrive. Implementations must
// not let exceptions escape (the manager catches and logs any that do).
#ifndef APPLEMUSIC_HOST_KLX_EVENTS_PROTOCOL_H_
#define APPLEMUSIC_HOST_KLX_EVENTS_PROTOCOL_H_

#include "json/json.h"
#include "host/weak_ref.h"

class KLXConnectionManager;

class KLXEventsProtocol {
 public:
  using Json = platform::Json;

  KLXEventsProtocol() : anchor_(this) {}
  virtual ~KLXEventsProtocol() = default;
  KLXEventsProtocol(const KLXEventsProtocol&) = delete;
  KLXEventsProtocol& operator=(const KLXEventsProtocol&) = delete;

  // Called exactly once, while `manager` is being constructed and before any
  // other operation. The receiver must not own `manager`; it may keep
  // manager->weakRef().
  virtual void setConnectionManager(KLXConnectionManager* manager) = 0;

  virtual void keyDownForAction(const Json& /*action*/, const Json& /*context*/,
                                const Json& /*payload*/, const Json& /*device*/) {}
  virtual void keyUpForAction(const Json& /*action*/, const Json& /*context*/,
                              const Json& /*payload*/, const Json& /*device*/) {}
  virtual void willAppearForAction(const Json& /*action*/, const Json& /*context*/,
                                   const Json& /*payload*/, const Json& /*device*/) {}
  virtual void willDisappearForAction(const Json& /*action*/, const Json& /*context*/,
                                      const Json& /*payload*/, const Json& /*device*/) {}
  virtual void didReceiveSettingsForAction(const Json& /*action*/, const Json& /*context*/,
                                           const Json& /*payload*/, const Json& /*device*/) {}
  virtual void deviceDidConnect(const Json& /*device*/, const Json& /*deviceInfo*/) {}
  virtual void deviceDidDisconnect(const Json& /*device*/) {}
  virtual void applicationDidLaunch(const Json& /*payload*/) {}
  virtual void applicationDidTerminate(const Json& /*payload*/) {}

  // A reference that reads as null once this object is destroyed.
  platform::WeakRef<KLXEventsProtocol> weakRef() const { return anchor_.ref(); }

 private:
  platform::WeakAnchor<KLXEventsProtocol> anchor_;
};

#endif  // APPLEMUSIC_HOST_KLX_EVENTS_PROTOCOL_H_
