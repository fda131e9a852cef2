/*
 * Runs the join over a table: a slash on neither side, on the component only, on both sides, and a
 * base that is just the root.
 */
#include "system/path_component.h"

#include <gtest/gtest.h>

namespace {

TEST(PathComponentTest, JoinsWithOneSlash) {
  struct Case {
    const char* base;
    const char* component;
    const char* joined;
  } cases[] = {
      {"/p/x.klPlugin", "Scripts/GetState.scpt", "/p/x.klPlugin/Scripts/GetState.scpt"},
      {"/p/x.klPlugin", "/Images/a.png", "/p/x.klPlugin/Images/a.png"},
      {"/p/x.klPlugin/", "//Images/a.png", "/p/x.klPlugin/Images/a.png"},
      {"/", "a", "/a"},
  };
  for (const Case& c : cases) {
    // The component printed on failure tells which row broke.
    EXPECT_EQ(platform::appendingPathComponent(c.base, c.component), c.joined) << c.component;
  }
}

}  // namespace
