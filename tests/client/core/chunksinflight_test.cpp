// Chunk deletions on the wire as uploads see them: overlapping deletions of
// one id (two transmitter threads) keep it registered until the last one
// is settled, and a hold goes with whoever owns it.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/core/chunksinflight.h"

namespace {

const std::string kA = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string kB = "89abcdef0123456789abcdef0123456789ABCDEF";

TEST(ChunkDeletionsInFlight, AnIdStaysBeingDeletedUntilItsLastDeletionIsSettled) {
  using vantorel::chunk_deletion_in_flight;
  ASSERT_EQ(vantorel::chunk_deletions_in_flight(), 0u);
  {
    // As the node names it, or padded with NULs as a catalogue keeps it; a
    // text that is no id registers nothing.
    vantorel::ChunkDeletionHold first({kA, std::string(kB) + std::string(4, '\0'), "not-an-id"});
    EXPECT_TRUE(chunk_deletion_in_flight(kA));
    EXPECT_TRUE(chunk_deletion_in_flight(kB));
    EXPECT_EQ(vantorel::chunk_deletions_in_flight(), 2u);

    vantorel::ChunkDeletionHold second({kA});
    first.release();
    EXPECT_TRUE(chunk_deletion_in_flight(kA)) << "another deletion of it is still unanswered";
    EXPECT_FALSE(chunk_deletion_in_flight(kB));
    first.release();  // twice: nothing more
    EXPECT_TRUE(chunk_deletion_in_flight(kA));

    // Moved to another owner (a request context handed back): still one.
    vantorel::ChunkDeletionHold moved(std::move(second));
    second.release();
    EXPECT_TRUE(chunk_deletion_in_flight(kA));
  }
  EXPECT_FALSE(chunk_deletion_in_flight(kA));
  EXPECT_EQ(vantorel::chunk_deletions_in_flight(), 0u);
}

}  // namespace
