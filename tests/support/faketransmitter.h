// FakeTransmitterGroup: a stand-in for one network transmitter group (the
// first one with its request rings, or the second one) that answers the
// transmitters' thread messages from memory instead of a data node. Tests of
// the chunk, file and directory processors put it at the transmitters' real
// addresses (set nettransmitter_group_id / nettransmitter_group2_id to
// group_id()) and drive their own threads against it.
//
// What it serves, each answer to the request's sender, thread only, with the
// request's ctx_extra echoed (the run generation travels there):
//   182 put chunk        -> 184, ctx the chunk, result in the payload field;
//                           the chunk's data_len bytes are kept under its id
//   191 get chunk        -> 192, ctx the chunk, payload a malloc'd copy of the
//                           kept bytes (data_kind 1), or length 0 and the code
//                           (2 when the id was never stored)
//   185 put file index   -> 186, ctx the request's cookie; the request's
//                           text is kept under (filehash, backuptime)
//   187 put dir index    -> 188, the same
//   193/195 get index    -> 194 / 196, ctx the cookie, payload the kept text
//                           or length 0 and code 2
//   (an index request without its NetTransmitterGroupIndexMsgCtx: code 22)
//   189 put small file   -> 190 with a new NetTransmitterGroupPutSmallFileRespMsgCtx
//                           (result, the request's file name); the payload
//                           bytes are kept under the file name
//   197 get small file   -> 198 with a new NetTransmitterGroupGetSmallFileRespMsgCtx
//                           (result, device id and name of the request),
//                           payload a malloc'd copy of the kept bytes, or
//                           no payload and the result (2 and no_copy when
//                           never kept; a scripted 2 is no such answer)
//   202, 203, 204        -> counted and released, no answer (a
//                           subscription's batch is the transmitters' to free
//                           and is not freed here); while deletions are kept
//                           (keep_deletions) 202 and 203 are also recorded,
//                           as a node that refuses them leaves them owed
//   138 cancel           -> held and waiting requests, the group inbox and
//                           the chunk rings dropped unanswered, then 139 (to
//                           its own inbox)
// The rings put_ring and get_ring carry 182 and 191 as the striping loops
// take them; sub_ring carries 204. The fake's threads drain all three.
//
// Scripting (any thread, at any time; applies to requests taken afterwards):
// a result per chunk id or index, a default result, a delay before each
// answer, and hold_answers() to keep requests unanswered until
// release_answers() (or a cancel) — the way to have chunks "in flight".
// Counters tell how many requests of each id were taken. set_upload_waits()
// makes chunk puts wait, taken and unanswered, while a predicate names their
// id, as the transmitters hold back an upload of a chunk whose deletion the
// node has not answered yet.
//
// Chunks are lent by the requester, as with the real transmitters: the fake
// reads them only while it handles the request. Entries are never read: an
// index request carries what it needs.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/asyncpp/asyncframe.h"
#include "lib/asyncpp/threadmsgring.h"

namespace testsupport {

class FakeTransmitterThread;

// The request rings of the first transmitter group: 16 slots, 15 usable.
using FakeRequestRing = ThreadMsgRing<16>;

class FakeTransmitterGroup {
 public:
  // Adds a new group of `threads` fake transmitters to frame (before it runs).
  explicit FakeTransmitterGroup(asyncpp::AsyncFrame& frame, uint16_t threads = 1);
  ~FakeTransmitterGroup();
  FakeTransmitterGroup(const FakeTransmitterGroup&) = delete;
  FakeTransmitterGroup& operator=(const FakeTransmitterGroup&) = delete;

  uint16_t group_id() const { return group_id_; }
  // One pass of every fake thread on the caller's thread, for tests that
  // drive their threads by hand and never run the frame; returns how many
  // threads did something.
  uint32_t pump();
  asyncpp::AsyncFrame& frame() const { return frame_; }

  FakeRequestRing put_ring;
  FakeRequestRing get_ring;
  FakeRequestRing sub_ring;

  // --- scripting ---
  // Result of every request without a result of its own (start: 0).
  void set_default_result(int code);
  // Result of puts and gets of this chunk id (40 upper-case hex digits).
  void set_chunk_result(const std::string& id_text, int code);
  // Result of index puts and gets of this entry id.
  void set_index_result(uint64_t filehash, int code);
  // Result of small-file uploads and downloads of this name.
  void set_small_file_result(const std::string& name, int code);
  // Every answer waits this long on the fake's thread.
  void set_delay_ms(uint32_t ms);
  // While held, requests are taken (and counted) but kept unanswered.
  void hold_answers();
  // Answers every held request in arrival order and stops holding.
  void release_answers();
  // While on, a chunk put that is held keeps its bytes at once: a slow node
  // that has stored the chunk and not answered yet.
  void slow_node(bool on);
  // While set, a chunk put whose id (40 upper-case hex digits) waits(id)
  // names is kept unanswered until it no longer does (or a cancel drops
  // it); null: none waits.
  void set_upload_waits(std::function<bool(const std::string& id_text)> waits);
  // While paused the fake takes nothing from its group inbox or the rings,
  // so a test can fill them deliberately; its own inbox is still served.
  void pause_taking(bool paused);

  // A chunk (202) or index (203) deletion as it arrived.
  struct Deletion {
    bool chunks = false;
    std::vector<std::string> chunk_ids;  // chunks
    uint64_t backuptime = 0;              // index objects
    std::vector<uint64_t> filehashes;
  };
  // While on, every deletion taken is recorded (and still not applied).
  void keep_deletions(bool on);
  // The recorded deletions, oldest first; the record is emptied.
  std::vector<Deletion> take_deletions();

  // --- the data node's content ---
  void store_chunk(const std::string& id_text, std::vector<uint8_t> bytes);
  bool stored_chunk(const std::string& id_text, std::vector<uint8_t>* bytes = nullptr) const;
  size_t chunk_count() const;
  void store_index(uint64_t filehash, uint64_t backuptime, std::string text);
  bool stored_index(uint64_t filehash, uint64_t backuptime, std::string* text = nullptr) const;
  void erase_chunk(const std::string& id_text);
  void erase_index(uint64_t filehash, uint64_t backuptime);

  void store_small_file(const std::string& name, std::vector<uint8_t> bytes);
  void erase_small_file(const std::string& name);
  bool stored_small_file(const std::string& name, std::vector<uint8_t>* bytes = nullptr) const;

  // --- what happened ---
  // Requests of this message id taken so far (inbox and rings alike).
  uint32_t taken(uint32_t type) const;
  // 182 and 191 requests taken from the rings.
  uint32_t taken_from_rings() const;
  uint32_t held() const;
  uint32_t cancels() const;

 private:
  friend class FakeTransmitterThread;

  struct Script {
    int default_result = 0;
    std::map<std::string, int> chunk_results;
    std::map<uint64_t, int> index_results;
    std::map<std::string, int> small_file_results;
    uint32_t delay_ms = 0;
    bool holding = false;
    bool paused = false;
    bool slow_node = false;
    std::function<bool(const std::string&)> upload_waits;
  };

  int chunk_result(const std::string& id_text) const;
  int index_result(uint64_t filehash) const;
  int small_file_result(const std::string& name) const;
  bool upload_waits(const std::string& id_text) const;

  asyncpp::AsyncFrame& frame_;
  uint16_t group_id_;
  mutable std::mutex mu_;
  Script script_;
  std::map<std::string, std::vector<uint8_t>> chunks_;
  std::map<std::pair<uint64_t, uint64_t>, std::string> indexes_;
  std::map<std::string, std::vector<uint8_t>> small_files_;
  std::map<uint32_t, uint32_t> taken_;
  uint32_t taken_from_rings_ = 0;
  uint32_t held_ = 0;
  uint32_t cancels_ = 0;
  bool keep_deletions_ = false;
  std::vector<Deletion> deletions_;
};

}  // namespace testsupport
