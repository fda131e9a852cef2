// The first reading of host messages, kept as the reference the event
// reader is checked against: the whole message parsed into a Json document
// by parseJson, then the event's members looked up in it. Also a delegate
// that writes down every call with its arguments, types and all, so that
// two readings can be compared call for call.
#ifndef APPLEMUSIC_TESTS_REFERENCE_EVENT_READING_H_
#define APPLEMUSIC_TESTS_REFERENCE_EVENT_READING_H_

#include <string>
#include <string_view>
#include <vector>

#include "host/klx_event_reader.h"
#include "host/klx_events_protocol.h"
#include "json/json.h"

// What KLXEventReader::read does, the slow way.
KLXEventReader::Outcome referenceReadEvent(std::string_view message, KLXEventsProtocol* delegate);

// `value` written with the type of every number and string spelt out
// ("u:1", "i:-1", "d:1.0", "s:\"x\""), so that values equal by Json's ==
// but of different types do not pass for the same.
std::string typedText(const platform::Json& value);

// Writes each call as its operation's name followed by its arguments'
// typedText.
class CallLog : public KLXEventsProtocol {
 public:
  void setConnectionManager(KLXConnectionManager*) override {}
  void keyDownForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
    record("keyDown", {&a, &c, &p, &d});
  }
  void keyUpForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
    record("keyUp", {&a, &c, &p, &d});
  }
  void willAppearForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
    record("willAppear", {&a, &c, &p, &d});
  }
  void willDisappearForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
    record("willDisappear", {&a, &c, &p, &d});
  }
  void didReceiveSettingsForAction(const Json& a, const Json& c, const Json& p,
                                   const Json& d) override {
    record("didReceiveSettings", {&a, &c, &p, &d});
  }
  void deviceDidConnect(const Json& d, const Json& i) override {
    record("deviceDidConnect", {&d, &i});
  }
  void deviceDidDisconnect(const Json& d) override { record("deviceDidDisconnect", {&d}); }
  void applicationDidLaunch(const Json& p) override { record("applicationDidLaunch", {&p}); }
  void applicationDidTerminate(const Json& p) override { record("applicationDidTerminate", {&p}); }

  std::vector<std::string> calls;

 private:
  void record(const char* op, std::initializer_list<const Json*> args) {
    std::string call = op;
    for (const Json* a : args) call += " " + typedText(*a);
    calls.push_back(std::move(call));
  }
};

#endif  // APPLEMUSIC_TESTS_REFERENCE_EVENT_READING_H_
