/*
 * Feeds hand-built descriptors to stateDictionaryFromResult and compares each returned map whole,
 * so a surplus entry fails just as a missing one does. The rows go from plain pairs through labels
 * and values that have no text to results that are no record at all, which must give an empty map.
 */
#include "scripts/state_dictionary.h"

#include <gtest/gtest.h>

namespace {

using Desc = AppleEventDescriptor;
using Dict = std::map<std::string, std::string>;

// Labels shift but values do not: in the row "", "a", "b", "c" the empty text is passed over, "a"
// takes "b" as its value, and "c" is left as a label without one.
TEST(StateDictionaryTest, PairsLabelsWithValues) {
  struct Case {
    const char* name;
    Desc result;
    Dict dict;
  } cases[] = {
      {"pairs",
       Desc::record(
           {Desc::text("state"), Desc::text("kPSP"), Desc::text("trackID"), Desc::text("42")}),
       {{"state", "kPSP"}, {"trackID", "42"}}},
      {"odd count drops the last label",
       Desc::record(
           {Desc::text("a"), Desc::text("1"), Desc::text("b"), Desc::text("2"), Desc::text("c")}),
       {{"a", "1"}, {"b", "2"}}},
      {"empty first label shifts the pairing",
       Desc::record({Desc::text(""), Desc::text("a"), Desc::text("b"), Desc::text("c")}),
       {{"a", "b"}}},
      {"value without text drops its pair",
       Desc::record({Desc::text("a"), Desc::list({}), Desc::text("b"), Desc::text("2")}),
       {{"b", "2"}}},
      {"missing value drops its pair",
       Desc::record({Desc::text("a"), Desc::missingValue(), Desc::text("b"), Desc::text("")}),
       {{"b", ""}}},
      {"textless label is passed over",
       Desc::record({Desc::list({}), Desc::text("a"), Desc::text("1")}),
       {{"a", "1"}}},
      {"numbers and booleans have text",
       Desc::record({Desc::text("n"), Desc::integer(7), Desc::text("t"), Desc::boolean(true)}),
       {{"n", "7"}, {"t", "true"}}},
      {"repeated label keeps the later value",
       Desc::record({Desc::text("a"), Desc::text("1"), Desc::text("a"), Desc::text("2")}),
       {{"a", "2"}}},
      {"not a record", Desc::text("hello"), {}},
      {"list is not a record", Desc::list({Desc::text("a"), Desc::text("b")}), {}},
      {"empty record", Desc::record({}), {}},
  };
  // A mismatch does not stop the loop, and the case's name tells which row it was.
  for (const Case& c : cases) EXPECT_EQ(stateDictionaryFromResult(c.result), c.dict) << c.name;
}

}  // namespace
