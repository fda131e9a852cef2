/*
 * Reads one host message in two steps: referenceReadEvent parses the text, then dispatch picks the
 * delegate call by the "event" string and passes on the members it looked up. Separately,
 * typedText turns a Json value into text that keeps number types apart, for comparing recorded
 * arguments.
 */
#include "reference_event_reading.h"

#include <optional>

namespace {

using platform::Json;
using platform::member;
using Outcome = KLXEventReader::Outcome;

Outcome dispatch(const Json& document, KLXEventsProtocol* delegate) {
  if (!document.is_object()) return Outcome::kUndecodable;
  auto eventMember = document.find("event");
  // A missing "event" still counts as read, with no call made; one that is present but not a
  // string does not.
  if (eventMember == document.end()) return Outcome::kRead;
  if (!eventMember->is_string()) return Outcome::kUndecodable;
  const std::string& event = eventMember->get_ref<const std::string&>();
  const Json& context = member(document, "context");
  const Json& action = member(document, "action");
  const Json& payload = member(document, "payload");
  const Json& device = member(document, "device");

  // Tested only after the shape checks, so a malformed message gives kUndecodable even with a null
  // delegate.
  if (!delegate) return Outcome::kRead;
  if (event == "keyDown") {
    delegate->keyDownForAction(action, context, payload, device);
  } else if (event == "keyUp") {
    delegate->keyUpForAction(action, context, payload, device);
  } else if (event == "willAppear") {
    delegate->willAppearForAction(action, context, payload, device);
  } else if (event == "willDisappear") {
    delegate->willDisappearForAction(action, context, payload, device);
  } else if (event == "deviceDidConnect") {
    // The one event that can be dropped for its contents: with a null device no call is made.
    if (!device.is_null()) delegate->deviceDidConnect(device, member(document, "deviceInfo"));
  } else if (event == "deviceDidDisconnect") {
    delegate->deviceDidDisconnect(device);
  } else if (event == "applicationDidLaunch") {
    delegate->applicationDidLaunch(payload);
  } else if (event == "applicationDidTerminate") {
    delegate->applicationDidTerminate(payload);
  } else if (event == "didReceiveSettings") {
    delegate->didReceiveSettingsForAction(action, context, payload, device);
  }
  // An event name matched by no branch also ends here, without a call.
  return Outcome::kRead;
}

}  // namespace

KLXEventReader::Outcome referenceReadEvent(std::string_view message, KLXEventsProtocol* delegate) {
  std::optional<Json> document = platform::parseJson(message);
  if (!document) return Outcome::kNotJson;
  return dispatch(*document, delegate);
}

std::string typedText(const Json& value) {
  switch (value.type()) {
    // The parser stores 1 as unsigned, -1 as integer and 1.0 as float, and == treats 1 and 1.0 as
    // equal; the prefix keeps them apart.
    case Json::value_t::number_unsigned: return "u:" + value.dump();
    case Json::value_t::number_integer: return "i:" + value.dump();
    case Json::value_t::number_float: return "d:" + value.dump();
    case Json::value_t::string: return "s:" + platform::dumpCompact(value);
    case Json::value_t::array: {
      std::string out = "[";
      // Each element is followed by a comma, the last too: [1,-2] becomes [u:1,i:-2,].
      for (const Json& e : value) out += typedText(e) + ",";
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (auto it = value.begin(); it != value.end(); ++it)
        out += platform::dumpCompact(Json(it.key())) + ":" + typedText(it.value()) + ",";
      return out + "}";
    }
    default: return value.dump();  // null, true, false
  }
}
