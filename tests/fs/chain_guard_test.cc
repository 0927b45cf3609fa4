// The loop check of on-disk chains: every loop is refused within its
// bound, a chain without one never is, and the cap refuses a long chain
// as such.
#include <gtest/gtest.h>

#include "../../fs/chain_guard.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace {

using vesk_fs_internal::chain_guard;
using vesk_fs_internal::chain_scout;

// Feeds a chain of `head` distinct links, then a loop of `loop` links
// (none: the chain ends after the head), for at most `limit` steps.
// Returns the step that was refused, or 0.
uint64_t walk(chain_guard &g, uint64_t head, uint64_t loop, uint64_t limit)
{
  for (uint64_t step = 1; step <= limit; step++) {
    uint64_t i = step - 1;
    if (!loop && i >= head)
      return 0;
    uint64_t address = i < head ? 1000 + i : 1000 + head + (i - head) % loop;
    if (!g.next(address))
      return step;
  }
  return 0;
}

TEST(ChainGuard, RefusesEveryLoopWithinItsBound)
{
  for (uint64_t head : {0, 1, 2, 7, 100})
    for (uint64_t loop : {1, 2, 3, 5, 64, 65, 1000}) {
      SCOPED_TRACE("head " + std::to_string(head) + ", loop " + std::to_string(loop));
      chain_guard g;
      uint64_t refused = walk(g, head, loop, 10 * (head + loop) + 10);
      // The refused step repeats a link of the loop, after at least one
      // round of it, and comes within the bound chain_guard.h states.
      EXPECT_GT(refused, head + loop);
      EXPECT_LE(refused, 2 * std::max(head + 2, loop) + loop);
      EXPECT_FALSE(g.over_cap());
    }
}

TEST(ChainGuard, ChainsWithoutLoopsPass)
{
  chain_guard g;
  EXPECT_EQ(walk(g, 100000, 0, 100000), 0u);
  // Address 0 is an address like any other.
  chain_guard z;
  EXPECT_TRUE(z.next(0));
  EXPECT_TRUE(z.next(1));
  EXPECT_FALSE(z.next(0));
}

TEST(ChainGuard, CapRefusesTheLinkPastIt)
{
  chain_guard g(10);
  EXPECT_EQ(walk(g, 100, 0, 100), 11u);
  EXPECT_TRUE(g.over_cap());
  EXPECT_EQ(g.taken, 11u);
  // A chain of exactly the cap passes; a loop inside the cap is a loop.
  chain_guard exact(10);
  EXPECT_EQ(walk(exact, 10, 0, 10), 0u);
  chain_guard looped(1000);
  EXPECT_NE(walk(looped, 3, 4, 1000), 0u);
  EXPECT_FALSE(looped.over_cap());
}

// A scout ahead of a reader that takes link after link knows, by the time
// the reader wants link j, whether j repeats an earlier link: exactly at
// the first repeat, for every shape of head and loop, and never on a chain
// that ends. A failing next_of fails the walk.
TEST(ChainScout, KnowsTheFirstRepeatBeforeTheReaderGetsThere)
{
  for (uint64_t head : {0, 1, 2, 3, 7, 64, 100})
    for (uint64_t loop : {0, 1, 2, 3, 5, 64, 65, 200}) {
      SCOPED_TRACE("head " + std::to_string(head) + ", loop " + std::to_string(loop));
      // Links 1000 + i; the link after the last of the loop is its first.
      // Without a loop the chain ends after `head` links (at least one).
      const uint64_t links = loop ? head + loop : std::max<uint64_t>(head, 1);
      uint64_t calls = 0;
      auto next_of = [&](uint64_t address, uint64_t *following) {
        calls++;
        uint64_t i = address - 1000 + 1;
        if (i == links) {
          if (!loop)
            return 0;
          i = head;
        }
        *following = 1000 + i;
        return 1;
      };
      chain_scout scout(1000);
      for (uint64_t j = 0; j < 2 * links + 10; j++) {
        ASSERT_EQ(scout.ahead_of(j, next_of), 0);
        // Known by link head + loop at the latest, and then exactly.
        if (loop && j >= head + loop) {
          ASSERT_NE(scout.repeat, UINT64_MAX) << "at link " << j;
        }
        if (scout.repeat != UINT64_MAX) {
          ASSERT_EQ(scout.repeat, loop ? head + loop : 0) << "at link " << j;
          EXPECT_EQ(scout.repeat_address, 1000 + head);
        }
      }
      // Walking ahead costs a few times the chain, not more.
      EXPECT_LE(calls, 6 * links + 10);
    }
  chain_scout failing(5);
  EXPECT_EQ(failing.ahead_of(1, [](uint64_t, uint64_t *) { return -1; }), -1);
}

}  // namespace
