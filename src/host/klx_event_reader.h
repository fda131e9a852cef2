// KLXEventReader: turns one message from the host into one call of the
// events interface.
//
// The message must be a JSON object whose "event" member names the event;
// the members the event's operation takes ("action", "context", "payload",
// "device", "deviceInfo") are handed on unchanged, absent ones as null. Only
// those members become Json values: the rest of the message is checked but
// never built. The values live in slots the reader keeps and refills for
// every message, reusing their storage, so the arguments are valid only
// during the call, as any argument is.
//
// Main thread only. read() lets whatever the delegate throws pass (the
// connection manager catches it); it throws nothing of its own but for lack
// of memory.
#ifndef APPLEMUSIC_HOST_KLX_EVENT_READER_H_
#define APPLEMUSIC_HOST_KLX_EVENT_READER_H_

#include <string>
#include <string_view>

#include "host/klx_events_protocol.h"
#include "json/json.h"
#include "json/json_tape.h"

class KLXEventReader {
 public:
  enum class Outcome {
    kNotJson,      // not JSON text: nothing was called
    kUndecodable,  // JSON, but no object, or an "event" that is no string
    kRead,         // an event, handed to the delegate when there is one
  };

  // Reads `message` and calls the operation it names on `delegate` (none
  // for an event the interface does not know, a message with no "event", or
  // a null delegate).
  Outcome read(std::string_view message, KLXEventsProtocol* delegate);

 private:
  struct Slots {
    platform::Json action, context, payload, device, deviceInfo;
  };
  // The members read, in the order of kMembers in the .cc.
  enum Member { kEvent, kAction, kContext, kPayload, kDevice, kDeviceInfo, kMemberCount };
  // Fills `slot` from the root object's member `m`, null when absent.
  const platform::Json& fill(platform::Json& slot, Member m);

  platform::JsonTape tape_;
  platform::JsonTape::Index found_[kMemberCount];
  Slots slots_;
  std::string scratch_;
  bool reading_ = false;  // a handler reading a message of its own gets fresh slots
};

#endif  // APPLEMUSIC_HOST_KLX_EVENT_READER_H_
