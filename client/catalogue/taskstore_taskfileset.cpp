// TaskStore: a task's new set of selected paths that supersedes the sets
// before it, even when they were written within the same second.
#include <algorithm>

#include "client/catalogue/taskstore.h"
#include "lib/platform/plat_time.h"

namespace vantorel::taskstore {

namespace {
constexpr uint64_t kAnyAddTime = 4294967295ULL;
}  // namespace

// Sets are told apart by their add time in seconds only: a second set
// written in the same second as the newest one would merge with it, so the
// new set takes the second after the newest when the clock has not passed it.
int TaskStore::add_taskfile_set(uint64_t taskid, const std::string* paths, int* count) {
  if (served_by_owner()) return owner_->add_taskfile_set(taskid, paths, count);
  Call call(*this);
  int n = *count;
  *count = 0;
  if (!call) return kStoreClosed;
  if (int busy = refuse_edit_in_round(); busy != SQLITE_OK) return busy;
  if (n <= 0) return SQLITE_OK;
  // A newest set that cannot be read could be merged with or overtaken.
  uint64_t newest = 0;
  if (int rc = get_latest_taskfile_time_locked(taskid, kAnyAddTime, &newest); rc != SQLITE_OK) return rc;
  const uint64_t addtime = std::max(static_cast<uint64_t>(plat::wall_time_sec()), newest + 1);
  Statement st;
  int rc = st.prepare(tdb(), "insert into tf0(taskid,addtime,fpath) values($taskid,$addtime,$fpath)");
  if (rc != SQLITE_OK) {
    handleError(rc, tdb());
    return rc;
  }
  return insert_rows(t_.get(), n, count, [&](int i) {
    st.bind_u64(1, taskid);
    st.bind_u64(2, addtime);
    st.bind_text(3, paths[i]);
    int step = st.step();
    st.reset();
    if (step == SQLITE_DONE) return SQLITE_OK;
    handleError(step, tdb());
    return step;
  });
}

}  // namespace vantorel::taskstore
