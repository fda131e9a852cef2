#include "host/klx_event_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "reference_event_reading.h"

namespace {

using Outcome = KLXEventReader::Outcome;

// Reads `message` with both readings, each into a CallLog of its own, and
// checks that they agree; returns what the reader did.
struct Both {
  Outcome outcome;
  std::vector<std::string> calls;
};
Both readBoth(KLXEventReader& reader, std::string_view message) {
  CallLog fast, reference;
  const Outcome outcome = reader.read(message, &fast);
  EXPECT_EQ(outcome, referenceReadEvent(message, &reference));
  EXPECT_EQ(fast.calls, reference.calls);
  return {outcome, fast.calls};
}

TEST(KLXEventReaderTest, MessagesBecomeTheCallsTheyName) {
  struct Case {
    std::string message;
    Outcome outcome;
    std::vector<std::string> calls;
  };
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  const Case cases[] = {
      {R"({"event":"keyUp","action":"A","context":"C","payload":{"settings":{}},"device":"D"})",
       Outcome::kRead, {R"(keyUp s:"A" s:"C" {"settings":{},} s:"D")"}},
      {R"({"event":"keyDown","context":7})", Outcome::kRead, {"keyDown null u:7 null null"}},
      {R"({"event":"willAppear","payload":[1,-1,1.0]})", Outcome::kRead,
       {"willAppear null null [u:1,i:-1,d:1.0,] null"}},
      {R"({"event":"willDisappear","action":null})", Outcome::kRead,
       {"willDisappear null null null null"}},
      {R"({"event":"didReceiveSettings","payload":{"settings":{"currentSelectedID":"down"}}})",
       Outcome::kRead, {R"(didReceiveSettings null null {"settings":{"currentSelectedID":s:"down",},} null)"}},
      {R"({"event":"deviceDidConnect","device":"D","deviceInfo":{"size":{"rows":3}}})",
       Outcome::kRead, {R"(deviceDidConnect s:"D" {"size":{"rows":u:3,},})"}},
      {R"({"event":"deviceDidConnect","deviceInfo":{}})", Outcome::kRead, {}},  // no device
      {R"({"event":"deviceDidDisconnect"})", Outcome::kRead, {"deviceDidDisconnect null"}},
      {R"({"event":"applicationDidLaunch","payload":{"application":"com.apple.Music"}})",
       Outcome::kRead, {R"(applicationDidLaunch {"application":s:"com.apple.Music",})"}},
      {R"({"event":"applicationDidTerminate"})", Outcome::kRead, {"applicationDidTerminate null"}},
      {R"({"event":"somethingNew","payload":{}})", Outcome::kRead, {}},
      {R"({"event":"KeyUp"})", Outcome::kRead, {}},
      {R"({"payload":{}})", Outcome::kRead, {}},  // no event: nothing, and nothing logged
      // duplicates: the last member wins, for the event too
      {R"({"event":"keyUp","event":"keyDown","context":"a","context":"b"})", Outcome::kRead,
       {R"(keyDown null s:"b" null null)"}},
      {R"({"event":"keyUp","event":null})", Outcome::kUndecodable, {}},
      {R"({"event":null})", Outcome::kUndecodable, {}},
      {R"({"event":1})", Outcome::kUndecodable, {}},
      {R"({"event":["keyUp"]})", Outcome::kUndecodable, {}},
      // escapes in names and values
      {R"({"ev\u0065nt":"key\u0055p","context":"\ud83d\ude00\n"})", Outcome::kRead,
       {"keyUp null s:\"\xF0\x9F\x98\x80\\n\" null null"}},
      {R"({"event":"keyUp","context":"\ud83d"})", Outcome::kNotJson, {}},
      {R"({"event":"keyUp","context":"\ude00"})", Outcome::kNotJson, {}},
      // invalid UTF-8 inside a string, even one no call reads
      {"{\"event\":\"keyUp\",\"other\":\"\xC3\"}", Outcome::kNotJson, {}},
      // numbers past 64 bits become reals; past a double's range, not JSON
      {R"({"event":"keyUp","context":18446744073709551616,"device":-9223372036854775808})",
       Outcome::kRead, {"keyUp null d:1.8446744073709552e+19 null i:-9223372036854775808"}},
      {R"({"event":"keyUp","other":1e999})", Outcome::kNotJson, {}},
      // nesting beyond the limit, even where no call reads
      {R"({"event":"keyUp","other":)" + deep + "}", Outcome::kNotJson, {}},
      // top-level values that are no object
      {"\"keyUp\"", Outcome::kUndecodable, {}},
      {"12", Outcome::kUndecodable, {}},
      {"[{\"event\":\"keyUp\"}]", Outcome::kUndecodable, {}},
      {"null", Outcome::kUndecodable, {}},
      {"\xEF\xBB\xBF{\"event\":\"keyUp\"}", Outcome::kRead, {"keyUp null null null null"}},
      {"", Outcome::kNotJson, {}},
      {"{\"event\":\"keyUp\"} trailing", Outcome::kNotJson, {}},
      {std::string("{\"event\":\"keyUp\"}\0trailing", 25), Outcome::kRead,
       {"keyUp null null null null"}},
  };
  KLXEventReader reader;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.substr(0, 100));
    const Both got = readBoth(reader, c.message);
    EXPECT_EQ(got.outcome, c.outcome);
    EXPECT_EQ(got.calls, c.calls);
  }
}

TEST(KLXEventReaderTest, WithoutDelegateNothingIsCalledButMessagesAreStillJudged) {
  KLXEventReader reader;
  EXPECT_EQ(reader.read(R"({"event":"keyUp"})", nullptr), Outcome::kRead);
  EXPECT_EQ(reader.read(R"({"event":2})", nullptr), Outcome::kUndecodable);
  EXPECT_EQ(reader.read("{", nullptr), Outcome::kNotJson);
}

// A handler that reads a message of its own while its arguments are in use
// finds them unchanged afterwards.
TEST(KLXEventReaderTest, ReadingFromInsideAHandlerLeavesItsArgumentsAlone) {
  struct Nesting : CallLog {
    KLXEventReader* reader = nullptr;
    void keyDownForAction(const Json& a, const Json& c, const Json& p, const Json& d) override {
      const std::string before = typedText(c);
      reader->read(R"({"event":"keyUp","context":"inner"})", this);
      EXPECT_EQ(typedText(c), before);
      CallLog::keyDownForAction(a, c, p, d);
    }
  } nesting;
  KLXEventReader reader;
  nesting.reader = &reader;
  reader.read(R"({"event":"keyDown","context":"outer"})", &nesting);
  EXPECT_EQ(nesting.calls, (std::vector<std::string>{R"(keyUp null s:"inner" null null)",
                                                       R"(keyDown null s:"outer" null null)"}));
}

// Every message of the host-message fuzz corpus, split as the fuzzer splits
// its inputs, and every file whole, through one reader one after the other.
TEST(KLXEventReaderTest, ReadsTheFuzzCorpusAsTheReferenceDoes) {
  namespace fs = std::filesystem;
  const fs::path corpus = fs::path(TEST_SOURCE_DIR) / "fuzz/corpus/host_message";
  KLXEventReader reader;
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    const std::string input = bytes.str();
    readBoth(reader, input);
    std::string_view rest = std::string_view(input).substr(std::min<size_t>(2, input.size()));
    while (!rest.empty()) {
      const size_t end = rest.find('\n');
      readBoth(reader, rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    ++files;
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
