// The scheduler's index rebuild: the index rows (files, directory contents,
// blocks) of chosen versions are fetched from the data nodes and written into
// the primary task store, one request per loop round, so that migrations of
// another device's versions can restore from them.
//
// The texts come from a data node and are not trusted: a name that could
// lead a restore out of its directory fails the entry, a directory text that
// lists an entry already written ends there, and an entry the node keeps
// answering with an error is given up after a few attempts. Every way an
// entry ends leads to the completion, so migrations waiting for the rebuild
// always end, with a code when their tree could not be rebuilt.
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/backup/dirnode.h"
#include "client/backup/filenode.h"
#include "client/backup/indexrequest.h"
#include "client/catalogue/taskstore.h"
#include "client/service/restoreprefix.h"
#include "client/service/taskschedular.h"
#include "client/service/taskschedular_runs.h"
#include "client/core/threadaddresses.h"
#include "lib/common/logger.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

namespace {

// A name as the nodes give it, used as one path component by a restore; a
// task's root is named by its absolute path.
bool index_name_ok(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

bool root_name_ok(const std::string& name) { return is_safe_restore_destination(name); }

taskstore::FileRecord file_row_of(FSEntry& e) {
  taskstore::FileRecord rec;
  rec.filehash = e.filehash;
  rec.namehash = e.namehash;
  rec.name = e.name;
  rec.backuptime = e.backuptime;
  rec.filesize = e.get_size();
  rec.ctime = e.ctime;
  rec.atime = e.atime;
  rec.mtime = e.mtime;
  rec.fmod = e.mode;
  rec.filetype = e.type == FSEntry::kDir ? 1 : 0;
  return rec;
}

// The text of an answer: its payload, or its code when it has none. A
// successful answer without text is no index either.
int32_t answer_text(const ThreadMsg& msg, std::string* text) {
  if (msg.data_len <= 0) {
    const int32_t code = msg_result(msg);
    return code != 0 ? code : plat::err::kFileNotFound;
  }
  text->assign(reinterpret_cast<const char*>(msg.data), static_cast<size_t>(msg.data_len));
  return 0;
}

}  // namespace

// ---------------------------------------------------------------- queueing versions

namespace {

std::unique_ptr<DirNode> version_root(const TaskRecord& task, uint64_t backuptime) {
  auto root = std::make_unique<DirNode>(std::string(), std::to_string(task.taskid));
  root->filehash = task.taskid;
  root->taskid = task.taskid;
  root->servertaskid = task.servertaskid;
  root->tasktype = task.ttype != 0 ? 1 : 0;
  root->backuptime = backuptime;
  return root;
}

}  // namespace

int TaskSchedular::rebuild_index(const std::vector<std::pair<uint64_t, uint64_t>>& versions) {
  int rc = 0;
  for (const auto& v : versions) {
    TaskRecord task;
    task.taskid = v.first;
    rc = task_store.get_task(task);
    if (rc != 0) {
      LOG_ERROR("get_task(%llu) error: %d", static_cast<ull>(v.first), rc);
      rebuild_failed.emplace(v.first, rc);
      continue;
    }
    TaskLegacyRecord version;
    version.taskid = v.first;
    version.scheduletime = v.second;
    rc = v.second == 0 ? plat::err::kFileNotFound : task_store.get_tasklegacy(version, taskstore::TLC_ALL);
    if (rc != 0) {
      LOG_ERROR("get_tasklegacy(%llu, %llu) error: %d", static_cast<ull>(v.first), static_cast<ull>(v.second), rc);
      rebuild_failed.emplace(v.first, rc);
      continue;
    }
    LOG_INFO("taskid=%llu, finishtime=%llutaskname=%s", static_cast<ull>(v.first),
             static_cast<ull>(version.finishtime), task.taskname.c_str());
    if (version.starttime < version.finishtime) {
      const uint64_t span = version.finishtime - version.starttime;
      const uint64_t last = version.starttime + (span < kRootProbes ? span : kRootProbes) - 1;
      rebuild_root_probe[v.first] = {version.starttime, last};
    }
    rebuild_queue.push_back(version_root(task, version.finishtime));
  }
  return rc;
}

void TaskSchedular::process_MSG_TYPE_TS_REBULID_INDEX(ThreadMsg* msg) {
  const auto* ctx = static_cast<const TaskSchedularRebuildIndexMsgCtx*>(static_cast<asyncpp::MsgContext*>(msg->ctx));
  if (ctx == nullptr) return;
  LOG_DEBUG("start rebuild...");
  for (const auto& v : ctx->versions) {
    TaskRecord task;
    task.taskid = v.first;
    const int rc = task_store.get_task(task);
    if (rc != 0) {
      LOG_ERROR("get_task(%llu) error: %d", static_cast<ull>(v.first), rc);
      continue;
    }
    rebuild_queue.push_back(version_root(task, v.second));
  }
}

// ---------------------------------------------------------------- one step

int32_t TaskSchedular::process_rebuild_fse_queue() {
  if (rebuild_queue.empty()) return 0;
  rebuild_state = 1;
  FSEntry* e = rebuild_queue.front().get();
  const auto in_flight = rebuild_seen.find(e->filehash);
  const bool same_in_flight = in_flight != rebuild_seen.end() && in_flight->second->backuptime == e->backuptime;
  if (same_in_flight || rebuild_done.count({e->filehash, e->backuptime}) != 0) {
    LOG_WARN("repeated entry(%llu)", static_cast<ull>(e->filehash));
    rebuild_queue.pop_front();
    rebuild_check_complete();
    return 1;
  }
  // Another version of the same path is out: its answer could not be told apart.
  if (in_flight != rebuild_seen.end()) return 0;
  if (rebuild_seen.size() >= kRebuildInFlightLimit) return 0;
  const bool sent =
      e->type == FSEntry::kDir ? get_dirindex_from_nettransmittergroup(e) : get_fileindex_from_nettransmittergroup(e);
  if (!sent) return 0;
  rebuild_seen[e->filehash] = rebuild_queue.front().release();
  rebuild_queue.pop_front();
  return 1;
}

namespace {

// The answer follows the request id: 194 for a file, 196 for a directory.
bool get_index_from_nettransmittergroup(asyncpp::BaseThread* self, uint32_t type, FSEntry* entry) {
  LOG_TRACE("hash=%llu", static_cast<ull>(entry->filehash));
  // A refused send releases the request with the message.
  return self->frame()->send_msg(type, nullptr, 0, MSG_OWN_NONE, MSG_OWN_VIRTUAL, nettransmitter_group_id,
                                 kNoAddress, self, false,
                                 static_cast<asyncpp::MsgContext*>(new_index_request(*entry, entry)), 0);
}

}  // namespace

bool TaskSchedular::get_fileindex_from_nettransmittergroup(FSEntry* entry) {
  return get_index_from_nettransmittergroup(this, MSG_TYPE_NTG_GET_FILE_INDEX, entry);
}

bool TaskSchedular::get_dirindex_from_nettransmittergroup(FSEntry* entry) {
  return get_index_from_nettransmittergroup(this, MSG_TYPE_NTG_GET_DIR_INDEX, entry);
}

// ---------------------------------------------------------------- answers

namespace {

// The entry an answer brings back, when it is one of ours in flight.
FSEntry* answered_entry(const ThreadMsg& msg, const std::unordered_map<uint64_t, FSEntry*>& seen) {
  auto* e = static_cast<FSEntry*>(msg.ctx);
  if (e == nullptr) return nullptr;
  for (const auto& kv : seen) {
    if (kv.second == e) return e;
  }
  return nullptr;
}

}  // namespace

bool TaskSchedular::probe_root_again(FSEntry* entry, int32_t code) {
  if (code != plat::err::kFileNotFound || entry->filehash != entry->taskid || entry->type != FSEntry::kDir) {
    return false;
  }
  const auto it = rebuild_root_probe.find(entry->taskid);
  if (it == rebuild_root_probe.end() || it->second.first > it->second.second) return false;
  entry->backuptime = it->second.first++;
  rebuild_seen.erase(entry->filehash);
  rebuild_queue.emplace_back(entry);
  return true;
}

namespace {

// The task's newest successful backup that finished before `before`, with
// usable start and finish times; false when there is none. `before` is a
// time of the trees: the versions are not chosen by their names, which may
// lie after their own finish (tasklegacyrecord.h).
bool older_run(uint64_t taskid, uint64_t before, TaskLegacyRecord* out) {
  uint32_t count = 0;
  if (before == 0 || task_store.get_tasklegacy_num(taskid, taskstore::TLC_BACKUP_ENDED, &count) != 0 || count == 0) {
    return false;
  }
  std::vector<TaskLegacyRecord> recs(count);
  int n = static_cast<int>(count);
  if (task_store.get_tasklegacies(taskid, recs.data(), &n, 0, runs::kNoUpperTime, taskstore::TLC_BACKUP_ENDED) != 0) {
    return false;
  }
  bool found = false;
  for (int i = 0; i < n; ++i) {
    const TaskLegacyRecord& r = recs[static_cast<size_t>(i)];
    if (r.tstate != taskstore::TLS_BACKUP_ENDED || r.errcode != 0 || r.starttime == 0 || r.starttime > r.finishtime ||
        r.finishtime >= before) {
      continue;
    }
    if (!found || r.finishtime > out->finishtime) *out = r;
    found = true;
  }
  return found;
}

}  // namespace

// A run stores a directory's index object only when the directory changed;
// an unchanged one is listed under the run's time by its parent but its
// object is one of an older run, stored under the time that run's walk
// began (from its start time on, as for a root).
bool TaskSchedular::probe_older_run(FSEntry* entry, int32_t code) {
  if (code != plat::err::kFileNotFound || entry->type != FSEntry::kDir || entry->filehash == entry->taskid) {
    return false;
  }
  const uint64_t asked = entry->backuptime;
  uint64_t next = 0;
  const auto it = rebuild_root_probe.find(entry->filehash);
  if (it != rebuild_root_probe.end() && it->second.first <= it->second.second) {
    next = it->second.first++;
  } else {
    // The run that holds the time just asked finished at or after it.
    TaskLegacyRecord older;
    if (!older_run(entry->taskid, asked, &older)) return false;
    const uint64_t span = older.finishtime - older.starttime + 1;
    next = older.starttime;
    rebuild_root_probe[entry->filehash] = {next + 1, next + (span < kRootProbes ? span : kRootProbes) - 1};
  }
  LOG_DEBUG("dir %llu not stored at %llu, asked at %llu", static_cast<ull>(entry->filehash), static_cast<ull>(asked),
            static_cast<ull>(next));
  // A task's own root keeps its absolute name under the older time too.
  if (rebuild_tops.count({entry->filehash, asked}) != 0) rebuild_tops.insert({entry->filehash, next});
  entry->backuptime = next;
  rebuild_seen.erase(entry->filehash);
  rebuild_queue.emplace_back(entry);
  return true;
}

void TaskSchedular::rebuild_entry_failed(FSEntry* entry, int32_t code) {
  std::unique_ptr<FSEntry> owned(entry);
  rebuild_seen.erase(entry->filehash);
  rebuild_attempts.erase(entry->filehash);
  rebuild_failed.emplace(entry->taskid, code);
  LOG_ERROR("index of %llu (task %llu, version %llu) not rebuilt: %d", static_cast<ull>(entry->filehash),
            static_cast<ull>(entry->taskid), static_cast<ull>(entry->backuptime), code);
  owned.reset();
  rebuild_check_complete();
}

void TaskSchedular::rebuild_entry_error(FSEntry* entry, int32_t code) {
  // Transient node errors are asked again; a node that keeps failing loses the entry.
  if (++rebuild_attempts[entry->filehash] < kIndexAttempts) {
    rebuild_seen.erase(entry->filehash);
    rebuild_queue.emplace_back(entry);
    return;
  }
  rebuild_entry_failed(entry, code);
}

void TaskSchedular::process_MSG_TYPE_NTG_GET_FILE_INDEX_RESP(ThreadMsg* msg) {
  FSEntry* e = answered_entry(*msg, rebuild_seen);
  if (e == nullptr) {
    LOG_WARN("file index answer for an entry not in flight, ignored");
    return;
  }
  std::string text;
  const int32_t err = answer_text(*msg, &text);
  // Every answer is named; a node's failure is asked again, and only an
  // entry given up for good is an error (rebuild_entry_failed).
  ZLOG_AT(err == 0 ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN, "fileindex(%llu), err=%d", static_cast<ull>(e->filehash), err);
  if (err != 0) {
    rebuild_entry_error(e, err);
    return;
  }
  if (e->type != FSEntry::kFile) {
    rebuild_entry_failed(e, plat::err::kCrtBadArgument);
    return;
  }
  auto* f = static_cast<FileNode*>(e);
  // Under the key it was asked for: the text may name another version.
  rebuild_done.insert({f->filehash, f->backuptime});
  const bool top = rebuild_tops.count({f->filehash, f->backuptime}) != 0;
  if (f->parse_from_string(text) != 0 || !(top ? root_name_ok(f->name) : index_name_ok(f->name))) {
    LOG_ERROR("file index of %llu not usable", static_cast<ull>(f->filehash));
    rebuild_entry_failed(f, plat::err::kCrtBadArgument);
    return;
  }
  const taskstore::FileRecord row = file_row_of(*f);
  int one = 1;
  int rc = task_store.add_file(&row, &one);
  if (rc != 0) {
    LOG_ERROR("add_file(%llu):%s error= %d", static_cast<ull>(f->filehash), f->name.c_str(), rc);
    rebuild_entry_failed(f, rc);
    return;
  }
  if (!f->chunks.empty()) {
    std::vector<uint8_t> ids;
    ids.reserve(f->chunks.size() * taskstore::kBlockHashLen);
    for (const Chunk* c : f->chunks) {
      taskstore::BlockRecord b;
      std::memcpy(b.blockhash, c->id, taskstore::kBlockHashLen);
      b.blocksize = static_cast<int32_t>(c->data_len);
      b.originbsize = static_cast<int32_t>(c->origin_size);
      b.flag = static_cast<int32_t>(c->flags);
      b.storageid = static_cast<int64_t>(c->storage_id);
      b.storageoffset = static_cast<int64_t>(c->storage_offset);
      b.r5blocks = c->r5blocks;
      int count = 1;
      rc = task_store.add_block(&b, &count);
      if (rc != 0) break;
      ids.insert(ids.end(), c->id, c->id + taskstore::kBlockHashLen);
    }
    int count = static_cast<int>(f->chunks.size());
    // A list whose block rows are missing would restore nothing of them.
    if (rc == 0) rc = task_store.add_fileindex(f->filehash, ids.data(), &count, f->backuptime, 0);
    if (rc != 0) {
      LOG_ERROR("add_fileindex(%llu):%s error= %d", static_cast<ull>(f->filehash), f->name.c_str(), rc);
      rebuild_entry_failed(f, rc);
      return;
    }
  }
  std::unique_ptr<FSEntry> owned(f);
  fse_done(f);
}

void TaskSchedular::process_MSG_TYPE_NTG_GET_DIR_INDEX_RESP(ThreadMsg* msg) {
  FSEntry* e = answered_entry(*msg, rebuild_seen);
  if (e == nullptr) {
    LOG_WARN("dir index answer for an entry not in flight, ignored");
    return;
  }
  std::string text;
  const int32_t err = answer_text(*msg, &text);
  const ull hash = e->filehash;
  if (err != 0) {
    // A directory unchanged since an older run is stored under that run's
    // time: asked again there, its absence here is no failure.
    const bool asked_again = probe_root_again(e, err) || probe_older_run(e, err);
    ZLOG_AT(asked_again ? LOG_LEVEL_DEBUG : LOG_LEVEL_WARN, "dirindex(%llu), err=%d", hash, err);
    if (!asked_again) rebuild_entry_error(e, err);
    return;
  }
  LOG_DEBUG("dirindex(%llu), err=%d", hash, err);
  if (e->type != FSEntry::kDir) {
    rebuild_entry_failed(e, plat::err::kCrtBadArgument);
    return;
  }
  auto* d = static_cast<DirNode*>(e);
  rebuild_done.insert({d->filehash, d->backuptime});
  const bool top = rebuild_tops.count({d->filehash, d->backuptime}) != 0;
  const bool version_root = d->filehash == d->taskid && d->parent == nullptr && !top;
  bool names_ok = d->parse_from_string(text) == 0 && (top ? root_name_ok(d->name) : index_name_ok(d->name));
  if (names_ok) {
    for (const auto& kv : d->children) names_ok = names_ok && kv.second->filehash != 0;
  }
  if (!names_ok) {
    LOG_ERROR("dir index of %llu not usable", static_cast<ull>(d->filehash));
    rebuild_entry_failed(d, plat::err::kCrtBadArgument);
    return;
  }
  const taskstore::FileRecord row = file_row_of(*d);
  int one = 1;
  const int rc = task_store.add_file(&row, &one);
  if (rc != 0) {
    LOG_ERROR("add_file(%llu):%s error= %d", static_cast<ull>(d->filehash), d->name.c_str(), rc);
    rebuild_entry_failed(d, rc);
    return;
  }
  std::vector<uint64_t> hashes;
  hashes.reserve(d->children.size());
  for (const auto& kv : d->children) {
    FSEntry* child = kv.second;
    child->taskid = d->taskid;
    child->servertaskid = d->servertaskid;
    child->tasktype = d->tasktype;
    // The line names the version the child's object was stored under (an
    // unchanged file keeps an older one); without one it is the directory's.
    if (child->backuptime == 0) child->backuptime = d->backuptime;
    if (version_root) rebuild_tops.insert({child->filehash, child->backuptime});
    hashes.push_back(child->filehash);
    rebuild_queue.emplace_back(child);
    // The line is known under the walk step's name.
    if (logger.level.load(std::memory_order_relaxed) <= LOG_LEVEL_DEBUG) {
      log_line(logger, LOG_LEVEL_DEBUG, __FILE__, __LINE__, "void process_one_entry()",
               "pushed %llu into process queue", static_cast<ull>(child->filehash));
    }
  }
  int count = static_cast<int>(hashes.size());
  // An object that lists nothing is an empty directory of its version.
  const int lrc = count > 0 ? task_store.add_dirfile(d->filehash, d->backuptime, hashes.data(), &count)
                            : task_store.add_empty_dirlist(d->filehash, d->backuptime);
  d->detach_children();
  if (lrc != 0) {
    // Its version would restore the directory short: the task is not rebuilt.
    rebuild_entry_failed(d, lrc);
    return;
  }
  std::unique_ptr<FSEntry> owned(d);
  fse_done(d);
}

// ---------------------------------------------------------------- completion

void TaskSchedular::fse_done(FSEntry* entry) {
  rebuild_seen.erase(entry->filehash);
  rebuild_attempts.erase(entry->filehash);
  rebuild_done.insert({entry->filehash, entry->backuptime});
  rebuild_check_complete();
}

void TaskSchedular::rebuild_check_complete() {
  if (!rebuild_queue.empty() || !rebuild_seen.empty()) return;
  rebuild_done.clear();
  rebuild_attempts.clear();
  rebuild_root_probe.clear();
  rebuild_tops.clear();
  if (rebuild_failed.empty()) {
    rebuild_state = 2;
    LOG_INFO("rebuliding index complete!!!");
  } else {
    rebuild_state = 4;
    LOG_ERROR("rebuilding index ended: %zu task(s) could not be rebuilt", rebuild_failed.size());
    // Their migrations would restore from rows that are not all there.
    for (auto it = migrate_queue.begin(); it != migrate_queue.end();) {
      const auto failed = rebuild_failed.find((*it)->taskid);
      if (failed == rebuild_failed.end()) {
        ++it;
        continue;
      }
      update_migrate_status_intodb(**it, failed->second);
      it = migrate_queue.erase(it);
    }
    rebuild_failed.clear();
  }
  // Only a migration waits for the rebuild; a rebuild on its own leaves the state.
  if (migrate_state == 0) return;
  migrate_state = 2;
  if (status == TS_IDLE && run_pending == 0) task_sched(true, ~0ull);
}

}  // namespace vantorel
