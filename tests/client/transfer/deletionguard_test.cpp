// The deletion gate on real catalogues: a deletion goes only while the own
// device's live catalogue and its archive store are open, no rebuild of it
// is pending and no run uploads one of its chunks; otherwise it waits whole.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/catalogue/rebuildmark.h"
#include "client/catalogue/taskstore.h"
#include "client/core/chunksinflight.h"
#include "client/core/keyflags.h"
#include "client/core/systeminfo.h"
#include "client/transfer/deletionguard.h"
#include "lib/common/strconv.h"
#include "lib/platform/plat_errcodes.h"
#include "tests/support/tempdir.h"

namespace {

using vantorel::taskstore::TaskStore;

// 40 hex digits, which hex_to_bin turns into the 20 bytes that the upload calls take.
const std::string kId = "0123456789ABCDEF0123456789ABCDEF01234567";

// Keeps a live store in the own directory with an archive store attached to it, and a guard that
// points at both. The key flags are process-wide, so they are cleared for each test and put back
// afterwards.
class DeletionGate : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_flags_ = vantorel::system_info.key_flags.load();
    vantorel::system_info.key_flags.store(0);
    live_.set_dir(own_);
    ASSERT_EQ(0, live_.open());
    archive_.set_dir(tmp_.sub("archivedata/"));
    ASSERT_EQ(0, vantorel::taskstore::attach_archive_taskstore(archive_, live_));
  }
  void TearDown() override {
    // The archive store is attached to the live one, so it is detached before that closes.
    vantorel::taskstore::detach_archive_taskstore(archive_);
    live_.close();
    vantorel::system_info.key_flags.store(saved_flags_);
  }
  // Both kinds of deletion through the gate: 0 when both went (nothing
  // referenced, so nothing dropped), else the code of the first held back.
  int pass() {
    std::vector<std::string> ids{kId};
    std::vector<uint64_t> hashes{77};
    // Starts at a value other than 0, so that the check below shows the call really set it.
    size_t dropped = 9;
    int rc = vantorel::pass_index_deletion(guard_, 1000, &hashes, &dropped);
    if (rc == 0 && (hashes.size() != 1 || dropped != 0)) return -1;
    const int crc = vantorel::pass_chunk_deletion(guard_, &ids, &dropped);
    if (ids.size() != 1) return -2;  // a deletion that waits keeps every id
    // Both deletions are tried even when the first is held back, and the index code wins. With
    // only a chunk in flight, rc is 0 and crc carries the try-again code; with a rebuild pending,
    // rc already carries it.
    return rc != 0 ? rc : crc;
  }
  // Also serves to undo the closed-store case, where the archive is already detached and the live
  // store closed, so both calls have to bear being repeated.
  void reopen_live_in(const std::string& dir) {
    vantorel::taskstore::detach_archive_taskstore(archive_);
    live_.close();
    live_.set_dir(dir);
    ASSERT_EQ(0, live_.open());
    ASSERT_EQ(0, vantorel::taskstore::attach_archive_taskstore(archive_, live_));
  }

  testsupport::TempDir tmp_;
  // Members initialise in declaration order: tmp_ must come before this path, and the path and
  // both stores before the guard built from them.
  const std::string own_ = tmp_.sub("data/");
  TaskStore live_;
  TaskStore archive_{&live_};
  vantorel::CatalogueDeletionGuard guard_{&live_, &archive_, own_};
  uint32_t saved_flags_ = 0;
};

TEST_F(DeletionGate, EveryDeletionWaitsUntilTheOwnWholeCatalogueAnswersWithNothingInFlight) {
  uint8_t id[20];
  ASSERT_EQ(20u, hex_to_bin(kId.data(), kId.size(), id));
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> undo;
    bool chunks_only;
  };
  // The rows share one fixture, so each undo must restore exactly what its arrange changed, or the
  // next row would be held back for the wrong reason.
  const Case cases[] = {
      {"a rebuild of the catalogue is pending", [&] { ASSERT_EQ(0, vantorel::taskstore::set_rebuild_mark(own_)); },
       [&] { ASSERT_EQ(0, vantorel::taskstore::clear_rebuild_mark(own_)); }, false},
      {"another device's catalogue is loaded",
       [] { vantorel::system_info.key_flags.store(vantorel::kKeyFlagOtherCatalogue | vantorel::kKeyFlagOtherDevice); },
       [] { vantorel::system_info.key_flags.store(0); }, false},
      {"another device's catalogue is being fetched",
       [] { vantorel::system_info.key_flags.store(vantorel::kKeyFlagOtherDevice); },
       [] { vantorel::system_info.key_flags.store(0); }, false},
      {"the live store works in another directory", [&] { reopen_live_in(tmp_.sub("OTHERDEVICE/")); },
       [&] { reopen_live_in(own_); }, false},
      {"the archive store is closed", [&] { vantorel::taskstore::detach_archive_taskstore(archive_); },
       [&] { ASSERT_EQ(0, vantorel::taskstore::attach_archive_taskstore(archive_, live_)); }, false},
      {"the live store is closed", [&] {
         vantorel::taskstore::detach_archive_taskstore(archive_);
         live_.close();
       },
       [&] { reopen_live_in(own_); }, false},
      {"a run uploads one of the chunks", [&] { vantorel::chunk_upload_begins(id); },
       [&] { vantorel::chunk_upload_settled(id); }, true},
  };
  // Shows first that nothing holds deletions back, so that a later wait can only come from the
  // row's own change.
  ASSERT_EQ(0, pass());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const char* why = "";
    // The gate call is given no ids, so an upload of a single chunk is checked through pass()
    // alone.
    if (!c.chunks_only) {
      EXPECT_NE(0, guard_.gate(&why));
    }
    EXPECT_EQ(plat::err::kCrtTryAgain, pass());
    c.undo();
    // The same deletions go through once the cause is gone, so a wait leaves nothing behind that
    // blocks them.
    EXPECT_EQ(0, pass());
  }
}

// An upload counted twice (two runs) holds deletions back until both settle.
TEST_F(DeletionGate, AChunkIdStaysInFlightUntilEveryUploadOfItSettled) {
  uint8_t id[20];
  ASSERT_EQ(20u, hex_to_bin(kId.data(), kId.size(), id));
  vantorel::chunk_upload_begins(id);
  vantorel::chunk_upload_begins(id);
  vantorel::chunk_upload_settled(id);
  // Two begins less one settle leave one upload open, so the id still counts as in flight.
  EXPECT_EQ(plat::err::kCrtTryAgain, pass());
  vantorel::chunk_upload_settled(id);
  EXPECT_EQ(0, pass());
}

}  // namespace
