/*
 * Checks the command line parser purely through its return values, with no process started.
 * Argument lists go through a helper that puts a program name in front, and the result is compared
 * either with the exact rejection text or with the accepted values. Rejection cases pin both the
 * messages and the order of the checks, while the acceptance tests cover pair order, repeated
 * flags and absent info. The integer reader behind the port is also called directly, since its
 * clamping and white space rules are easier to see there.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace host {
namespace {

// The program name adds one to the count, so eight arguments make the argc of 9 that the parser
// demands. The pointers borrow from args, which outlives the call; the result holds its own copies
// of the texts.
CommandLineResult parse(std::vector<std::string> args) {
  std::vector<const char*> argv{"applemusic-plugin"};
  for (auto& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

struct RejectionCase {
  const char* name;
  std::vector<std::string> args;
  const char* rejection;
};

// Cases with two faults fix the order of the checks: port 0 with an empty uuid must report the
// port. To get past the count check, a case that drops a flag still passes eight arguments, by
// using an unknown flag or repeating -info.
TEST(CommandLineTest, RejectsWithTheFirstFailingCheck) {
  const std::vector<RejectionCase> cases = {
      {"no arguments", {}, "Invalid number of parameters 1 instead of 9"},
      {"seven",
       {"-port", "1", "-pluginUUID", "u", "-registerEvent", "r", "-info"},
       "Invalid number of parameters 8 instead of 9"},
      {"nine",
       {"-port", "1", "-pluginUUID", "u", "-registerEvent", "r", "-info", "{}", "x"},
       "Invalid number of parameters 10 instead of 9"},
      {"port of letters",
       {"-port", "abc", "-pluginUUID", "u", "-registerEvent", "r", "-info", ""},
       "Invalid port number"},
      {"flag in other case",
       {"-Port", "80", "-pluginUUID", "u", "-registerEvent", "r", "-info", ""},
       "Invalid port number"},
      {"port 0 and empty uuid",
       {"-port", "0", "-pluginUUID", "", "-registerEvent", "r", "-info", ""},
       "Invalid port number"},
      {"empty uuid and empty event",
       {"-port", "5", "-pluginUUID", "", "-registerEvent", "", "-info", ""},
       "Invalid plugin UUID"},
      {"uuid missing",
       {"-port", "5", "-x", "u", "-registerEvent", "r", "-info", ""},
       "Invalid plugin UUID"},
      {"uuid not UTF-8",
       {"-port", "5", "-pluginUUID", "a\xff", "-registerEvent", "r", "-info", ""},
       "Invalid plugin UUID"},
      {"flag not UTF-8 is skipped",
       {"-port", "5", "-pluginUUID\xc0", "u", "-registerEvent", "r", "-info", ""},
       "Invalid plugin UUID"},
      {"event empty",
       {"-port", "5", "-pluginUUID", "u", "-registerEvent", "", "-info", ""},
       "Invalid registerEvent"},
      {"event missing",
       {"-port", "5", "-pluginUUID", "u", "-info", "r", "-info", ""},
       "Invalid registerEvent"},
  };
  for (const auto& c : cases) {
    CommandLineResult r = parse(c.args);
    EXPECT_FALSE(r.commandLine) << c.name;
    EXPECT_EQ(r.rejection.value_or("<none>"), c.rejection) << c.name;
  }
}

TEST(CommandLineTest, AcceptsPairsInAnyOrder) {
  CommandLineResult a =
      parse({"-port", "8080", "-pluginUUID", "u", "-registerEvent", "reg", "-info", "{\"a\":1}"});
  CommandLineResult b =
      parse({"-info", "{\"a\":1}", "-registerEvent", "reg", "-pluginUUID", "u", "-port", "8080"});
  for (const CommandLineResult* r : {&a, &b}) {
    // Stops the test here on a rejection, because the lines below dereference the optional.
    ASSERT_TRUE(r->commandLine);
    EXPECT_FALSE(r->rejection);
    EXPECT_EQ(r->commandLine->port, 8080);
    EXPECT_EQ(r->commandLine->pluginUUID, "u");
    EXPECT_EQ(r->commandLine->registerEvent, "reg");
    EXPECT_EQ(r->commandLine->info, "{\"a\":1}");
  }
}

// The second -pluginUUID pair takes the place of -info, which keeps argc at 9 while leaving info
// unset.
TEST(CommandLineTest, LaterDuplicateWinsAndInfoMayBeAbsent) {
  CommandLineResult r =
      parse({"-port", "1", "-pluginUUID", "first", "-registerEvent", "r", "-pluginUUID", "second"});
  ASSERT_TRUE(r.commandLine);
  EXPECT_EQ(r.commandLine->pluginUUID, "second");
  EXPECT_EQ(r.commandLine->info, std::nullopt);

  // An info value that is not UTF-8 is absent, not an empty text.
  r = parse({"-port", "1", "-pluginUUID", "u", "-registerEvent", "r", "-info", "\xfe"});
  ASSERT_TRUE(r.commandLine);
  EXPECT_EQ(r.commandLine->info, std::nullopt);
}

// Digits accumulate up to a cap of 2147483648, one past the largest int32_t: the positive value is
// then lowered to 2147483647, while the negated cap is exactly the minimum. "- 5" gives 0 because
// the space after the sign ends the digits before any is read.
TEST(CommandLineTest, PortReadsLikeIntValue) {
  const std::vector<std::pair<std::optional<std::string>, int32_t>> cases = {
      {std::nullopt, 0},
      {"", 0},
      {"abc", 0},
      {"12ab", 12},
      {"  \t\n42", 42},
      {"\xc2\xa0\xe3\x80\x80"
       "7",
       7},  // NBSP and ideographic space
      {"-5", -5},
      {"+9", 9},
      {"- 5", 0},
      {"0x10", 0},
      {"1.9", 1},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"99999999999999999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-2147483649", -2147483647 - 1},
      {"000000000000000000000080", 80},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(intValue(text), expected) << text.value_or("<absent>");
  }
  // A negative port passes validation; the connection attempt deals with it.
  CommandLineResult r = parse({"-port", "-1", "-pluginUUID", "u", "-registerEvent", "r", "-x", ""});
  ASSERT_TRUE(r.commandLine);
  EXPECT_EQ(r.commandLine->port, -1);
}

}  // namespace
}  // namespace host
