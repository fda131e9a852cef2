/*
 * Parses a message onto a tape, locates the six known root members, then picks a delegate
 * operation by the event string. Arguments are built in the reused slots only after a branch has
 * matched, so an unknown event builds none. fill() takes positions from found_, so it must follow
 * members().
 */
#include "host/klx_event_reader.h"

#include <iterator>

namespace {

using platform::Json;
using platform::JsonTape;

// Clears `*flag` when the call ends, however it ends.
struct Reading {
  explicit Reading(bool* flag) : flag_(flag) { *flag_ = true; }
  ~Reading() { *flag_ = false; }
  bool* flag_;
};

// Same order as enum Member, whose values index found_; the static_assert in read() compares only
// the counts, so a swap would compile.
constexpr std::string_view kMembers[] = {"event", "action", "context", "payload", "device",
                                         "deviceInfo"};

}  // namespace

const Json& KLXEventReader::fill(Json& slot, Member m) {
  const JsonTape::Index at = found_[m];
  if (at == JsonTape::kNone) {
    // Without this an absent member would show the value an earlier message left in the slot.
    slot = nullptr;
  } else {
    tape_.assign(at, slot);
  }
  return slot;
}

KLXEventReader::Outcome KLXEventReader::read(std::string_view message, KLXEventsProtocol* delegate) {
  if (reading_) {
    // The slots are the arguments of the call under way.
    KLXEventReader nested;
    return nested.read(message, delegate);
  }
  if (!tape_.parse(message)) return Outcome::kNotJson;
  if (tape_.kind(0) != JsonTape::Kind::kObject) return Outcome::kUndecodable;
  static_assert(std::size(kMembers) == kMemberCount);
  tape_.members(0, kMembers, kMemberCount, found_);
  const JsonTape::Index eventAt = found_[kEvent];
  if (eventAt == JsonTape::kNone) return Outcome::kRead;
  if (tape_.kind(eventAt) != JsonTape::Kind::kString) return Outcome::kUndecodable;
  // Comes after the type check, so {"event":2} is kUndecodable even without a delegate.
  if (!delegate) return Outcome::kRead;
  const std::string_view event = tape_.string(eventAt, scratch_);

  // Cleared even when the delegate throws; otherwise every later read would take the nested path.
  Reading reading(&reading_);
  Slots& s = slots_;
  // The fills may run in any order, since each writes its own slot.
  auto keyEvent = [&](auto operation) {
    (delegate->*operation)(fill(s.action, kAction), fill(s.context, kContext),
                           fill(s.payload, kPayload), fill(s.device, kDevice));
  };
  if (event == "keyDown") {
    keyEvent(&KLXEventsProtocol::keyDownForAction);
  } else if (event == "keyUp") {
    keyEvent(&KLXEventsProtocol::keyUpForAction);
  } else if (event == "willAppear") {
    keyEvent(&KLXEventsProtocol::willAppearForAction);
  } else if (event == "willDisappear") {
    keyEvent(&KLXEventsProtocol::willDisappearForAction);
  } else if (event == "deviceDidConnect") {
    const Json& device = fill(s.device, kDevice);
    if (!device.is_null()) delegate->deviceDidConnect(device, fill(s.deviceInfo, kDeviceInfo));
  } else if (event == "deviceDidDisconnect") {
    delegate->deviceDidDisconnect(fill(s.device, kDevice));
  } else if (event == "applicationDidLaunch") {
    delegate->applicationDidLaunch(fill(s.payload, kPayload));
  } else if (event == "applicationDidTerminate") {
    delegate->applicationDidTerminate(fill(s.payload, kPayload));
  } else if (event == "didReceiveSettings") {
    keyEvent(&KLXEventsProtocol::didReceiveSettingsForAction);
  }
  return Outcome::kRead;
}
