// The players' cached properties as the bus's answers and signals leave
// them, with no bus: what counts as a change, which answers are stale, and
// which players a poll reads back.
#include "mpris/property_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kMpv = "org.mpris.MediaPlayer2.mpv";
const std::string kVlc = "org.mpris.MediaPlayer2.vlc";

MprisProperties withTitle(const std::string& title) {
  MprisProperties p;
  p.title = title;
  return p;
}

TEST(PropertyCacheTest, OnlyPlayersNamesAreAdded) {
  PropertyCache cache;
  EXPECT_FALSE(cache.add("org.mpris.MediaPlayer2.playerctld", ":1.1"));
  EXPECT_FALSE(cache.add("org.freedesktop.Notifications", ":1.2"));
  EXPECT_TRUE(cache.empty());
  EXPECT_TRUE(cache.add("org.mpris.MediaPlayer2.mpv.instance77", ":1.3"));
  EXPECT_EQ(cache.players().size(), 1u);
}

TEST(PropertyCacheTest, ReadAnswersCountWhenTheyChangeTheStateOrAreTheFirst) {
  PropertyCache cache;
  ASSERT_TRUE(cache.add(kMpv, ":1.5"));
  cache.find(kMpv)->getAllPending = true;
  EXPECT_FALSE(cache.anyLoaded());
  struct Case {
    const char* what;
    std::string owner;
    std::optional<MprisProperties> fresh;
    std::optional<bool> changed;  // absent: stale, ignored
    std::string title;            // kept afterwards
  };
  const Case cases[] = {
      {"the first answer counts though it holds the defaults", ":1.5", MprisProperties{}, true,
       ""},
      {"the same state again", ":1.5", MprisProperties{}, false, ""},
      {"a new title", ":1.5", withTitle("Song 2"), true, "Song 2"},
      {"an error reply keeps what was read", ":1.5", std::nullopt, false, "Song 2"},
      {"an answer from the owner before", ":1.4", withTitle("Old"), std::nullopt, "Song 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cache.readAnswered(kMpv, c.owner, c.fresh), c.changed);
    EXPECT_EQ(cache.find(kMpv)->properties.title, c.title);
  }
  EXPECT_TRUE(cache.find(kMpv)->loaded);
  EXPECT_FALSE(cache.find(kMpv)->getAllPending);
  EXPECT_TRUE(cache.anyLoaded());

  // An error reply as the first answer still loads the player.
  ASSERT_TRUE(cache.add(kVlc, ":1.6"));
  EXPECT_EQ(cache.readAnswered(kVlc, ":1.6", std::nullopt), true);
  // The answer for a player that has gone meanwhile.
  ASSERT_TRUE(cache.remove(kVlc));
  EXPECT_EQ(cache.readAnswered(kVlc, ":1.6", withTitle("Gone")), std::nullopt);
  EXPECT_FALSE(cache.remove(kVlc));
}

TEST(PropertyCacheTest, ANameWithANewOwnerStartsAfresh) {
  PropertyCache cache;
  ASSERT_TRUE(cache.add(kMpv, ":1.5"));
  cache.readAnswered(kMpv, ":1.5", withTitle("Song 1"));
  cache.signalled(kMpv, withTitle("Song 2"));
  ASSERT_TRUE(cache.add(kMpv, ":1.9"));
  const CachedPlayer* player = cache.find(kMpv);
  ASSERT_NE(player, nullptr);
  EXPECT_EQ(player->owner, ":1.9");
  EXPECT_FALSE(player->loaded);
  EXPECT_FALSE(player->signalled);
  EXPECT_EQ(player->properties, MprisProperties{});
  EXPECT_EQ(cache.readAnswered(kMpv, ":1.5", withTitle("Late")), std::nullopt);
}

TEST(PropertyCacheTest, APlayerThatNeverSignalsIsReadBackAfterEveryPoll) {
  PropertyCache cache;
  ASSERT_TRUE(cache.add(kMpv, ":1.5"));
  ASSERT_TRUE(cache.add(kVlc, ":1.6"));
  for (int poll = 0; poll < 3; ++poll) {
    EXPECT_TRUE(cache.readBackAfterPoll(kMpv)) << poll;
    cache.readAnswered(kMpv, ":1.5", withTitle("Poll " + std::to_string(poll)));
  }
  EXPECT_TRUE(cache.readBackAfterPoll(kMpv));
  // One signal shows the player sends them: polls no longer read it back.
  EXPECT_TRUE(cache.signalled(kVlc, withTitle("Song")));
  EXPECT_FALSE(cache.signalled(kVlc, withTitle("Song")));
  EXPECT_FALSE(cache.readBackAfterPoll(kVlc));
  EXPECT_TRUE(cache.readBackAfterPoll(kMpv));
  EXPECT_FALSE(cache.readBackAfterPoll("org.mpris.MediaPlayer2.absent"));
  // Until it comes back under a new owner, which may be another program.
  ASSERT_TRUE(cache.add(kVlc, ":1.7"));
  EXPECT_TRUE(cache.readBackAfterPoll(kVlc));
}

TEST(PropertyCacheTest, SignalsComeFromTheOwnerAndCountInTheOrderOfChanges) {
  PropertyCache cache;
  ASSERT_TRUE(cache.add(kVlc, ":1.6"));
  ASSERT_TRUE(cache.add(kMpv, ":1.5"));
  ASSERT_TRUE(cache.add(kMpv + ".instance2", ":1.5"));  // one program, two names
  ASSERT_NE(cache.nameOwnedBy(":1.5"), nullptr);
  EXPECT_EQ(*cache.nameOwnedBy(":1.5"), kMpv);
  EXPECT_EQ(cache.nameOwnedBy(":1.99"), nullptr);
  uint64_t before = cache.find(kMpv + ".instance2")->changedAt;
  EXPECT_GT(before, cache.find(kVlc)->changedAt);
  cache.signalled(kVlc, withTitle("Song"));
  EXPECT_GT(cache.find(kVlc)->changedAt, before);
  // A read is no change of its own in that order.
  uint64_t vlcAt = cache.find(kVlc)->changedAt;
  cache.readAnswered(kVlc, ":1.6", withTitle("Other"));
  EXPECT_EQ(cache.find(kVlc)->changedAt, vlcAt);
  // A signal for a name that has gone keeps nothing.
  EXPECT_FALSE(cache.signalled("org.mpris.MediaPlayer2.absent", withTitle("x")));
  EXPECT_EQ(cache.find("org.mpris.MediaPlayer2.absent"), nullptr);
  cache.clear();
  EXPECT_TRUE(cache.empty());
}

}  // namespace
