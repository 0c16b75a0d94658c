/*
 * Decides from a list of versions which one a moment is restored from, which ranges of moments are
 * covered, and what the chain's full run noted about its dump. The functions keep no state and
 * rely on the list being in ascending order, with a chain read as a full run and the entries after
 * it up to the next full run.
 */
#include "client/core/realtimechain.h"

#include <algorithm>

#include "lib/common/strconv.h"

namespace vantorel::rtchain {

using taskstore::TaskLegacyRecord;

namespace {

constexpr uint32_t kBinlogFlag = 4u;

// A full run of the real-time mode: its dump begins a chain.
bool is_full_run(const TaskLegacyRecord& v) { return (v.flag & 3u) == 0; }

}  // namespace

std::string moment_text(uint64_t t) { return utc_datetime_text(static_cast<int64_t>(t)) + " UTC"; }

bool holds_binlogs(const TaskLegacyRecord& v) { return (v.flag & kBinlogFlag) != 0; }

int covering_version(const std::vector<TaskLegacyRecord>& ascending, uint64_t t, TimeIs how, std::string* why) {
  // With kMoment the condition fails at once, so names are not compared.
  for (size_t i = 0; how == TimeIs::kVersion && i < ascending.size(); ++i) {
    if (ascending[i].scheduletime == t) return static_cast<int>(i);
  }
  int full = -1;
  for (size_t i = 0; i < ascending.size(); ++i) {
    // A later match replaces an earlier one, so the newest chain already finished by t answers.
    if (is_full_run(ascending[i]) && ascending[i].finishtime <= t) full = static_cast<int>(i);
  }
  if (full < 0) {
    *why = "no full backup of the task had finished by " + moment_text(t) + ": no version covers that moment";
    return -1;
  }
  uint64_t reached = 0;
  for (size_t i = static_cast<size_t>(full); i < ascending.size(); ++i) {
    // The next full run ends the chain; its copies cannot continue this dump.
    if (i > static_cast<size_t>(full) && is_full_run(ascending[i])) break;
    // With a full run finished at 110 and copies begun at 200 and 300, t = 250 gives the copy of
    // 300, t = 105 finds no chain, and t = 350 fails with 300 as the moment reached.
    if (ascending[i].starttime >= t) return static_cast<int>(i);
    reached = std::max(reached, ascending[i].starttime);
  }
  *why = "the backups that began with the full backup of " +
         moment_text(ascending[static_cast<size_t>(full)].finishtime) + " reach only " + moment_text(reached) +
         ", before " + moment_text(t) + ": no version covers that moment";
  return -1;
}

std::vector<CoveredRange> covered_ranges(const std::vector<TaskLegacyRecord>& ascending) {
  std::vector<CoveredRange> ranges;
  for (size_t f = 0; f < ascending.size(); ++f) {
    if (!is_full_run(ascending[f])) continue;
    // Its dump lies somewhere before its finish: moments from then on, up
    // to its last copy's start, and never past a later chain's finish (from
    // there on that chain answers, as covering_version reads them).
    CoveredRange r;
    r.first = ascending[f].finishtime;
    uint64_t cut = UINT64_MAX;
    bool in_chain = true;
    for (size_t i = f + 1; i < ascending.size(); ++i) {
      if (is_full_run(ascending[i])) {
        in_chain = false;
        // The earliest finish among all later full runs counts, not just that of the next one.
        cut = std::min(cut, ascending[i].finishtime);
      } else if (in_chain) {
        r.last = std::max(r.last, ascending[i].starttime);
      }
    }
    if (cut <= r.last) r.last = cut - 1;
    // A chain without copies still has last at 0 and drops out here.
    if (r.last < r.first) continue;  // no copy began after the dump was surely made
    // Ranges that touch are joined: 110 to 289 and 290 to 400 become 110 to 400, while a range
    // starting at 291 would stay apart.
    if (!ranges.empty() && r.first <= ranges.back().last + 1) {
      ranges.back().last = std::max(ranges.back().last, r.last);
      continue;
    }
    ranges.push_back(r);
  }
  return ranges;
}

std::string dump_note(const std::vector<TaskLegacyRecord>& ascending, size_t i) {
  // The search runs backwards from i itself; an i past the end starts at the last entry.
  for (size_t k = std::min(i + 1, ascending.size()); k-- > 0;) {
    if (!is_full_run(ascending[k])) continue;
    std::string note = ascending[k].errmsg;
    const size_t chain = note.find(kNewChainNote);
    if (chain == std::string::npos) return note;
    // The text before the marker stays, and the separators left at its end are stripped next.
    note.erase(chain);
    while (!note.empty() && (note.back() == ' ' || note.back() == ';')) note.pop_back();
    return note;
  }
  return std::string();
}

}  // namespace vantorel::rtchain
