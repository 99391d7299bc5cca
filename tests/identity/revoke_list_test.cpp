// The revoked-key set readers ask during logins, and its replacement while
// they read.

#include "identity/revoke_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

kl3cert::PublicKey key(uint8_t first, uint8_t last = 0) {
  kl3cert::Public_Key_t bytes{};
  bytes[0] = first;
  bytes[31] = last;
  return kl3cert::ed25519PublicKey(bytes);
}

TEST(RevokeList, NothingIsRevokedBeforeTheFirstSet) {
  Revoke_List list;
  EXPECT_FALSE(list.isRevoked(key(1)));
  EXPECT_FALSE(list.isRevoked(kl3cert::PublicKey{}));
  EXPECT_TRUE(list.getRevoked({key(1), key(2)}).empty());
  EXPECT_EQ(list.lastSuccess(), 0);
}

TEST(RevokeList, APublishedSetAnswersAndReplacesTheOldOneWhole) {
  Revoke_List list;
  // The same first 8 bytes hash alike; the keys still differ.
  list.publish({key(1), key(2, 7), kl3cert::PublicKey{}}, 5000);
  EXPECT_EQ(list.lastSuccess(), 5000);
  const struct {
    kl3cert::PublicKey key;
    bool revoked;
  } cases[] = {{key(1), true}, {key(2, 7), true}, {key(2, 8), false}, {key(3), false}, {kl3cert::PublicKey{}, false}};
  for (const auto& c : cases) EXPECT_EQ(list.isRevoked(c.key), c.revoked) << int(c.key.key[0]) << int(c.key.key[31]);

  const std::vector<kl3cert::PublicKey> asked = {key(3), key(1), key(4), key(1)};
  const auto revoked = list.getRevoked(asked);
  ASSERT_EQ(revoked.size(), 2u);
  EXPECT_EQ(revoked[0], &asked[1]);
  EXPECT_EQ(revoked[1], &asked[3]);

  // A new list that no longer names key 1; an empty list still counts as loaded.
  list.publish({key(3)}, 6000);
  EXPECT_FALSE(list.isRevoked(key(1)));
  EXPECT_TRUE(list.isRevoked(key(3)));
  list.publish({}, 7000);
  EXPECT_FALSE(list.isRevoked(key(3)));
  EXPECT_EQ(list.lastSuccess(), 7000);
}

TEST(RevokeList, ReadersSeeWholeSetsWhileNewOnesArePublished) {
  Revoke_List list;
  list.publish({key(9)}, 1);
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        // Every published set holds key 9.
        if (!list.isRevoked(key(9))) ++misses;
        if (list.getRevoked({key(9), key(9)}).size() != 2) ++misses;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) list.publish({key(9), key(static_cast<uint8_t>(1 + i % 2))}, 2 + i);
  done = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);
  EXPECT_EQ(list.lastSuccess(), 2001);
}

}  // namespace
