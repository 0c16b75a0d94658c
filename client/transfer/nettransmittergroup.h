// vantorel::NetTransmitterGroup2: the thread that talks to the data nodes.
// Start-up makes two groups of it: the first (net_thread_num threads) serves
// every data-node request of backups and restores, the second (one thread)
// only the chunk uploads of the chunk synchroniser. Requests arrive in the
// group's shared inbox; every answer goes to the requester's own inbox with
// the request's ctx_extra (the requester's run generation) echoed.
//
// Each thread keeps its own connection per data node of the node table, a
// request context per request in flight in the table of the connection
// that carried it, and five queues into which a closing connection hands
// its requests back.
//
// Every request a requester sends is answered exactly once, with its
// ctx_extra echoed: by the node's answer, or with an error when the thread
// drops it (a cancel answers kNtgCancelled, a give-up or an expiry the
// codes below). A requester matches an answer to its request by that
// number, never by order.
//
// The clocks, all in seconds of the monotonic clock (process_clock_mono_sec,
// so a step of the wall clock neither fires nor stretches them) except a
// lost deletion's time, which the catalogue keeps, in one place:
//  - connect back-off: after n failed attempts in a row a record waits 2^n s
//    before the next one (2..64 s); after kNtgMaxFailures + 1 failures it is
//    abandoned, and when every record (or every record of node 0) is, the
//    queued requests that need them fail with the last connection error.
//  - Authorize: a connection that has not authorised within
//    kNtgAuthorizeTimeoutSec closes and counts as a failed attempt.
//  - idle: a connection on which nothing arrives for kNtgIdleTimeout closes;
//    its requests are handed back.
//  - hand-back retries: a handed-back request waits ntg_retry_delay(n)
//    before its n-th new try and fails after kNtgMaxRetries hand-backs.
//  - refusals: deletions and subscriptions have no requester; a refusal, a
//    hand-back or an unanswered one waits ntg_retry_delay(refusals) and is
//    dropped after kNtgMaxRefusals, except a chunk deletion whose
//    connection was lost before its answer: the node may still carry it
//    out, so it goes again (at most kNtgRetryDelayMaxSec apart) until a
//    node answers it, and uploads of its chunks wait for that answer.
//  - answer deadline: a request with a requester fails with
//    plat::err::kCrtTimedOut kNtgAnswerTimeoutSec after it was first sent,
//    and also, sent or not, once that time has passed both since it was
//    asked for (pushed into the group inbox or a ring; a request made here,
//    when it was made) and since a thread of the group last had a node's
//    answer to a request with a requester: wherever it is then, in flight, queued again, or
//    still waiting for room on a connection or in the group inbox.
//    Hand-backs keep both times, so a node that takes requests and never
//    answers fails them, and those queued behind them, in that time (and a
//    striped member then goes to parity); a node that answers slowly but
//    steadily fails none that merely waited for room behind the others.
//    The time an upload waits for a deletion of its chunk does not count:
//    it is not sent meanwhile.
//  - inbox: an answer that finds no room in its requester's inbox waits in
//    the thread's queue for that requester, and every later answer to the
//    same requester behind it, while the thread goes on; answers to other
//    requesters (a cancel's confirmation too) go out meanwhile. No answer
//    is dropped while the thread runs. While kNtgMaxUndelivered answers or
//    kNtgMaxUndeliveredBytes wait, the thread takes no new request from
//    the group inbox.
// The files of this class: nettransmittergroup.cpp (loop, passes, messages,
// cancel, abort, answers), _conn (connections), _ctx (contexts and queues),
// _chunk, _index and _smallfile (the request families).
//
// Everything here runs on the owning thread; only the abort flag, the
// rotation counters and the rings are shared between threads.
#pragma once
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "client/core/chunksinflight.h"
#include "client/transfer/stripestate.h"
#include "client/transfer/wireframe.h"
#include "lib/asyncpp/multiplexnetthread.h"
#include "lib/asyncpp/selselector.h"
#include "lib/platform/plat_errcodes.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

namespace vantorel {

class Chunk;
class ChunkKeys;
class DeletionGuard;

// A request handed back by closing connections this many times is failed;
// between tries it waits as a refused deletion does (ntg_retry_delay).
// Deletions and subscriptions count a hand-back as a refusal.
constexpr int32_t kNtgMaxRetries = 8;
// A deletion or subscription refused by the node this many times is dropped;
// between tries it waits 2^(refusals-1) s, at most kNtgRetryDelayMaxSec.
constexpr int32_t kNtgMaxRefusals = 10;
constexpr int64_t kNtgRetryDelayMaxSec = 60;
// The wait before the n-th new try (n >= 1) of a refused or handed-back request.
inline int64_t ntg_retry_delay(int32_t n) {
  const int64_t d = int64_t{1} << (n < 1 ? 0 : (n > 31 ? 30 : n - 1));
  return d < kNtgRetryDelayMaxSec ? d : kNtgRetryDelayMaxSec;
}
// A deletion of more ids than this goes out as several packages, so no
// package outgrows what a node takes.
constexpr size_t kNtgDelBatchMax = 10000;
// A request not answered within this time after it was sent, or within
// this time after it was asked for while no node answered anything, is
// failed with plat::err::kCrtTimedOut.
constexpr int64_t kNtgAnswerTimeoutSec = 600;
// A chunk deletion lost with its connection and, though sent again, not
// accepted by a node for this long since is stuck: the uploads that wait
// for it fail. One merely unanswered on a live connection is not: that
// connection's answer deadline closes it, which makes it lost. A slow node
// that holds a deletion while it answers everything else thus gets both
// its first deadline and this time.
constexpr int64_t kNtgParkedTimeoutSec = 2 * kNtgAnswerTimeoutSec;
// The scheduler names the code of a timed-out request by this alias.
constexpr int32_t kNtgTimedOut = plat::err::kCrtTimedOut;
// Code of a request dropped by a cancel of the run.
constexpr int32_t kNtgCancelled = plat::err::kCancelled;
// How long an abort of the connections waits for the transmitters.
constexpr uint32_t kNtgDeliverLimitMs = 10000;
// A connection takes a new request only below these.
constexpr uint16_t kNtgSendLimit = 4;
constexpr size_t kNtgMaxInFlight = 100;
// Answers that wait for room in their requesters' inboxes, per thread,
// beyond which the thread takes no new request.
constexpr size_t kNtgMaxUndelivered = kNtgMaxInFlight;
constexpr size_t kNtgMaxUndeliveredBytes = size_t{64} << 20;
constexpr uint32_t kNtgIdleTimeout = 300;
// A connection that has not authorised within this time is closed, and
// counts as a failed attempt.
constexpr uint32_t kNtgAuthorizeTimeoutSec = 30;
constexpr int32_t kNtgAuthorizeTimerType = 2;
// Failed attempts in a row after which a record is abandoned.
constexpr uint32_t kNtgMaxFailures = 6;
// Node indexes with a rotation counter (the striping storages and node 0).
constexpr uint32_t kNtgRotationSlots = 8;
// Codes the transmitter answers with:
// - plat::err::kCrtBrokenPipe: the all-abandoned failure when no connection
//   error was recorded, and a storage without a usable connection;
// - plat::err::kWsaConnReset: a request whose connection closed under it
//   without an error;
// - plat::err::kCrtExists: a second small-file request for a name already in
//   transfer;
// - plat::err::kFileTooLarge: a small file above kNtgSmallFileMax;
// - plat::err::kCrc: a striped chunk whose bytes, and those rebuilt from its
//   group, are not the chunk its id names.
// A small file must fit one package with room for its message.
constexpr uint32_t kNtgSmallFileMax = WIRE_MAX_LENGTH - 4096;

// Whether len stored bytes are the chunk meta's id names: deciphered and
// decompressed as a restore decodes them (to meta's original size), their
// MD5 digest and weak checksum give the id.
bool stripe_bytes_match_id(const Chunk& meta, const uint8_t* raw, uint32_t len, const ChunkKeys& keys);

// Set while an abort of all connections is under way.
extern std::atomic<uint32_t> ntg_abort_flag;
// The next slot to try per node index, shared by every transmitter thread.
extern std::atomic<uint32_t> node_rotation[kNtgRotationSlots];

// Closes every data-node connection of the first group and waits (at most
// kNtgDeliverLimitMs) until one of its threads has done so. Called on the
// scheduler's thread after it emptied the node table.
void abort_node_connections(asyncpp::BaseThread* caller);

// The ids of a stuck chunk deletion (see kNtgParkedTimeoutSec), marked in
// the whole process for the mark's lifetime (or until release), so that
// uploads on every transmitter thread that wait for it can tell.
class StuckChunkDeletion {
 public:
  StuckChunkDeletion() = default;
  // why: which deletion, for the uploads that fail behind it.
  StuckChunkDeletion(const std::vector<std::string>& hex_ids, const std::string& why);
  ~StuckChunkDeletion();
  StuckChunkDeletion(StuckChunkDeletion&& other) noexcept;
  StuckChunkDeletion& operator=(StuckChunkDeletion&& other) noexcept;
  StuckChunkDeletion(const StuckChunkDeletion&) = delete;
  StuckChunkDeletion& operator=(const StuckChunkDeletion&) = delete;
  void release();
  bool empty() const { return ids_.empty(); }

 private:
  std::vector<std::string> ids_;  // binary chunk ids
};
// Whether a stuck chunk deletion names the chunk; *why then says which.
bool chunk_deletion_stuck(const uint8_t* id, std::string* why);

// A small file's name taken for one transfer in the whole process, on any
// transmitter thread, until the hold goes: two copies of one file on two
// connections could reach the node in either order, the older one last.
class SmallFileTransferName {
 public:
  SmallFileTransferName() = default;
  ~SmallFileTransferName();
  SmallFileTransferName(const SmallFileTransferName&) = delete;
  SmallFileTransferName& operator=(const SmallFileTransferName&) = delete;
  SmallFileTransferName(SmallFileTransferName&& other) noexcept;
  // False when the name is in transfer already (this hold then holds none).
  bool take(const std::string& name);
  void release();

 private:
  std::string name_;
  bool held_ = false;
};

class NetTransmitterGroup2 : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  // Why a try of a deletion or subscription failed.
  enum class TryFailed : int32_t { kRefused = 0, kLost = 1, kUnanswered = 2, kHeldBack = 3, kNoConnection = 4 };
  // One request in flight or queued.
  struct NTGCtx {
    enum Kind : int32_t { kPut = 0, kGet = 1, kDelete = 2, kSubscribe = 3 };
    NTGCtx();
    ~NTGCtx();
    NTGCtx(const NTGCtx&) = delete;
    NTGCtx& operator=(const NTGCtx&) = delete;

    int32_t kind = kPut;
    uint32_t request = 0;  // the request's message id
    void* obj = nullptr;   // the requester's chunk (lent), or an index request's cookie (never read)
    std::string name;      // small files; index requests: the entry's path, for the log lines
    std::string deviceid;  // small files
    std::string data;      // bytes the context keeps: a directory index, a small file
    uint32_t seq = 0;
    std::unique_ptr<std::vector<std::string>> del_chunks;
    std::unique_ptr<std::vector<uint64_t>> del_hashnodes;
    std::unique_ptr<std::vector<std::string>> subscribe_ids;
    uint64_t version = 0;
    uint64_t taskid = 0;
    int32_t tasktype = -1;
    uint64_t filehash = 0;   // index requests
    int32_t retries = 0;
    int32_t refusals = 0;    // deletions and subscriptions: tries that failed so far, whatever the cause
    // ... and of them, per TryFailed: the log lines name each cause apart.
    int32_t failed_by[5] = {0, 0, 0, 0, 0};
    // A deletion that waits for the version deletion round to end: said once.
    bool waited_for_round = false;
    int64_t due_sec = 0;     // a refused one is not sent again before this
    uint16_t from_group = 0xFFFF;
    uint16_t from_thread = 0xFFFF;
    int32_t extra = 0;       // the request's ctx_extra, echoed in the answer
    uint32_t node_no = 0xFFFFFFFFu;
    int64_t sent_sec = 0;    // when its package last went out
    int64_t first_sent_sec = 0;  // when it first went out (0: never); kept across hand-backs
    // When it was asked for (by default, when the context was made); its
    // answer deadline counts from here, moved on by the time an upload
    // waits for a deletion of its chunk.
    int64_t asked_sec = 0;
    // Striping: the group and member the request serves (-1: not striped);
    // its answer goes to the group, never to a requester.
    int64_t group_id = -1;
    uint32_t member = 0;
    // Deletions of striped chunks: the storage (node index) they go to.
    uint32_t target_node = 0;
    // A chunk deletion on the wire: its ids count as being deleted until a
    // node answers it. One whose connection was lost before its answer keeps
    // them all (unsettled) while it waits to go again: the node may still
    // carry it out, so it is settled only when a node accepts a later send.
    ChunkDeletionHold deleting;
    bool unsettled = false;
    // When its send was first lost (0: never), and its mark once stuck.
    int64_t lost_sec = 0;
    StuckChunkDeletion stuck;
    // Ids taken out of a later send, while unsettled, because the catalogue
    // references them again: the lost send may still have deleted them, so
    // once the deletion is settled their block rows are not trusted.
    std::vector<std::string> referenced_again;
    // A chunk deletion's row in the catalogue, written before its first
    // send and removed once a node accepts it (0: not stored yet), so that
    // a restart takes it up again with its hold.
    int64_t unsettled_row = 0;
    // What that row says: whether a send of it may still be pending on a
    // node (set before each send, cleared by a node's refusal).
    bool row_on_wire = false;
    // An upload waiting for a deletion of its chunk: since when (0: not
    // waiting). That wait does not count against its answer deadline; it
    // fails once the deletion is stuck.
    int64_t parked_sec = 0;
    // Small files: the name, held from the request's start to its answer.
    SmallFileTransferName transfer_name;
  };
  using CtxPtr = std::unique_ptr<NTGCtx>;

  // Index answers are matched by everything the node echoes.
  using IndexKey = std::tuple<uint64_t, int32_t, uint64_t, uint64_t>;  // task, type, version, hash

  enum class ConnState : int32_t { kIdle = 0, kConnecting = 1, kAuthorising = 2, kReady = 3, kFailed = 4,
                                   kAbandoned = 5 };

  // One data node's connection of this thread.
  struct NTGConn {
    uint32_t node_no = 0xFFFFFFFFu;  // node index << 16 | slot
    std::string label;
    std::string host;
    uint16_t port = 0;
    ConnState state = ConnState::kIdle;
    std::string errmsg;
    int32_t error = 0;
    WireSequence seq;
    asyncpp::NetConnect* conn = nullptr;
    int32_t attempt = 0;  // tag of the connection attempt in progress or up
    uint32_t failures = 0;
    uint8_t aborted = 0;
    std::map<std::string, std::deque<CtxPtr>> chunk_ctxs;
    std::map<IndexKey, std::deque<CtxPtr>> index_ctxs;
    std::map<std::string, CtxPtr> smallfile_ctxs;
    // Names of small-file copies whose answer timed out here: the node may
    // still store the copy, so each stays taken until this connection is
    // closed (which the time-out starts).
    std::vector<SmallFileTransferName> timed_out_names;
    std::map<uint32_t, CtxPtr> del_ctxs;
    std::map<uint32_t, CtxPtr> subscribe_ctxs;

    size_t in_flight() const;
  };

  NetTransmitterGroup2();
  ~NetTransmitterGroup2() override;

  void run() override;
  // Also ends the idle wait of run() at once.
  void wake() override;
  void process_msg(ThreadMsg* msg) override;
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  using asyncpp::NetBaseThread::frame;  // the owning AsyncFrame
  int32_t frame(asyncpp::NetConnect* conn) override;
  void on_close(asyncpp::NetConnect* conn) override;
  void on_connect(asyncpp::NetConnect* conn) override;
  int32_t on_error(asyncpp::NetConnect* conn, int32_t error) override;
  void process_net_msg(asyncpp::NetConnect* conn) override;

  // One turn of the loop without its sleep; returns what it did (0 idle).
  uint32_t run_once();
  // One pass over the queues and the group inbox; returns requests started.
  uint32_t work_loop();

  // --- inspection (tests, logs) ---
  const std::map<uint32_t, std::unique_ptr<NTGConn>>& records() const { return connecting_map; }
  size_t queued() const;
  const StripeState& stripe_state() const { return stripe_; }

  // The keys that striped downloads are checked with; null: the service's.
  const ChunkKeys* chunk_keys = nullptr;
  const ChunkKeys& keys() const;
  // What a deletion asks before each send; null: the service's catalogue.
  DeletionGuard* deletion_guard = nullptr;

  std::map<uint32_t, std::unique_ptr<NTGConn>> connecting_map;
  std::map<uint32_t, NTGConn*> valid_conn_map;
  std::deque<CtxPtr> pending_chunk_ctxs;
  std::deque<CtxPtr> pending_index_ctxs;
  std::deque<CtxPtr> retry_smallfile_ctxs;
  std::deque<CtxPtr> retry_del_ctxs;
  std::deque<CtxPtr> retry_sub_ctxs;
  // Chunks a settled lost deletion may have deleted whose block rows could
  // not be marked as not stored yet (the gate was shut, a store failed):
  // tried again at the next settle, or when a chunk deletion passes the gate.
  std::vector<std::string> distrust_pending;
  // Catalogue rows of settled deletions still to be removed: once their
  // distrust_pending ids are marked (a row removed before would lose them
  // at a restart), and again after a removal that failed.
  std::vector<int64_t> settled_rows;

  // Start-up, before the threads run: takes up the unsettled chunk
  // deletions the catalogue kept from an earlier run. Their ids count as
  // being deleted at once, so no upload of one goes before a node accepted
  // the deletion again; they go at the first pass. Returns how many.
  size_t take_up_unsettled_deletions();

 private:
  friend class NtgTestPeer;

  // --- loop and messages (nettransmittergroup.cpp) ---
  bool has_work() const;
  bool take_request(NTGConn* rec);
  void process_ntg_request(NTGConn* rec, ThreadMsg& msg);
  void process_MSG_TYPE_TS_CANCEL_TASK(ThreadMsg* msg);
  void abort_ntgconn();
  // Keeps a deletion (202, 203) or subscription (204) request as a context
  // in its retry queue, to be sent on a later pass.
  void keep_deletion(ThreadMsg& msg);

  // --- answers ---
  // Sends an answer to (group, thread) with the given context, payload and
  // ctx_extra, or keeps it for later (undelivered_) behind the answers that
  // wait for the same requester. A requester without address gets nothing,
  // nor one while the thread stops: payload and context are then released.
  bool deliver(uint32_t type, uint16_t group, uint16_t thread, int32_t extra, void* ctx, uint8_t ctx_kind,
               uint8_t* data, int32_t data_len, uint8_t data_kind);
  // Hands on the answers that waited for room, oldest first per requester;
  // how many.
  uint32_t flush_undelivered();
  // Too many answers wait for their requesters to take new requests.
  bool answers_backed_up() const;
  static uint32_t requester_key(uint16_t group, uint16_t thread) {
    return (static_cast<uint32_t>(group) << 16) | thread;
  }
  // Answers a context with an error code in the answer of its own kind.
  void fail_ctx(NTGCtx& ctx, int32_t code);
  // Answers every request waiting in the group inbox with code (every
  // connection given up, or a cancel) and keeps its deletions.
  void fail_inbox(int32_t code);
  // Answers one request taken from the group inbox with code (a deletion
  // or subscription is kept instead).
  void fail_request(ThreadMsg& msg, int32_t code);
  // Fails the requests that have waited in the group inbox for their whole
  // answer deadline: no connection had room for them in that time.
  void expire_inbox(int64_t now);
  // Whether a request with a requester has run out its answer deadline
  // (as of the last answer seen when the expiry pass began).
  bool answer_overdue(const NTGCtx& ctx, int64_t now) const;
  // The last second any thread of the group took a node's answer to a
  // request with a requester (0: none yet): they all take from one inbox.
  int64_t group_answer_seen() const;

  // --- connections (nettransmittergroup_conn.cpp) ---
  void refresh_node_connections();
  void check_connections();
  void connect(NTGConn* rec);
  NTGConn* pick_connection(uint32_t node_index);
  void on_connect_result(ThreadMsg* msg);
  // Every record given up (every_node), or every record of node 0: fails
  // the queued requests that need them and the group inbox's, and lets
  // those records start from scratch.
  void all_abandoned(bool every_node);
  NTGConn* record_of(const asyncpp::NetConnect* conn);
  void on_authorize_resp(asyncpp::NetConnect* conn, NTGConn* rec, const WirePackage& pkg);
  // Hands a node's answer package on a ready connection to its request family.
  void dispatch_answer(NTGConn* rec, const WirePackage& pkg);
  // Requests with a requester that wait for the connection's answers.
  static size_t requester_in_flight(const NTGConn& rec);
  void connection_failed(NTGConn* rec);
  // Whether error is the idle timer's close of a ready connection; logs it
  // as such (INFO when it carried no request).
  bool idle_close(const NTGConn& rec, int32_t error) const;
  // The authorisation timer of attempt on record node_no: closes the
  // connection when it still authorises.
  void authorize_timed_out(uint32_t node_no, int32_t attempt);
  // An answer the connection's requests cannot have: logged, and the
  // connection closed (its requests go back to the queues).
  void protocol_error(NTGConn* rec, const char* what);
  // Builds and queues one package on rec's connection; false (and the
  // connection closed, its requests handed back) when it cannot be sent.
  bool send_package(NTGConn* rec, uint16_t cmd, const google::protobuf::MessageLite& msg, const void* raw,
                    uint32_t raw_len, uint32_t* seq_out = nullptr);

  // --- contexts and queues (nettransmittergroup_ctx.cpp) ---
  // Sends the first queued chunk request that is due and not an upload
  // waiting for a deletion of its chunk.
  uint32_t send_pending_chunk();
  uint32_t send_pending_index(NTGConn* rec);
  uint32_t handle_retry_smallfile_ctx(NTGConn* rec);
  uint32_t handle_retry_del_ctx(NTGConn* rec);
  uint32_t handle_retry_sub_ctx(NTGConn* rec);
  // Moves the requests in flight on rec back to the queues; those handed
  // back too often are failed with code. Frees the names of rec's timed-out
  // small-file copies: its connection is closed.
  void hand_back(NTGConn* rec, int32_t code);
  void requeue(CtxPtr ctx, std::deque<CtxPtr>& queue, int32_t code);
  // Fails the requests of rec unanswered for kNtgAnswerTimeoutSec; a chunk
  // deletion unanswered that long closes the connection (the node may still
  // carry it out), which hands it back.
  void expire_answers(NTGConn* rec, int64_t now);
  // Fails the handed-back requests of the queues first sent
  // kNtgAnswerTimeoutSec ago, and the uploads that wait for a stuck
  // deletion of their chunk.
  void expire_queued(int64_t now);
  // A queued request past its deadline (one sent before), or an upload that
  // waits for a stuck deletion of its chunk (*stuck_why then says which).
  bool queued_overdue(const NTGCtx& ctx, int64_t now, std::string* stuck_why);
  // expire_answers on every live connection and expire_queued, once a second.
  void expire_in_flight();
  // A context's package goes out now: its send time, and its first one.
  static void mark_sent(NTGCtx& ctx);
  // Answers every request of the run with kNtgCancelled: those in flight,
  // queued, held for striping, in the rings and in the group inbox
  // (deletions are kept).
  void answer_cancelled();
  CtxPtr new_ctx(int32_t kind, const ThreadMsg& msg);

  // --- chunks (nettransmittergroup_chunk.cpp) ---
  void process_MSG_TYPE_NTG_PUT_CHUNK(NTGConn* rec, ThreadMsg& msg);
  void process_MSG_TYPE_NTG_GET_CHUNK(NTGConn* rec, ThreadMsg& msg);
  bool put_chunk(NTGConn* rec, Chunk* chunk, uint32_t* seq);
  bool get_chunk(NTGConn* rec, Chunk* chunk, uint32_t* seq);
  // Sends ctx on rec; an upload of a chunk that a deletion on the wire names
  // waits in pending_chunk_ctxs instead, for rec's node, until the deletion
  // is settled.
  bool send_chunk_ctx(NTGConn* rec, CtxPtr ctx);
  // Whether ctx is an upload that must wait for a deletion of its chunk.
  bool waits_for_deletion(const NTGCtx& ctx) const;
  // Parses a chunk answer and takes the requests of its kind waiting for its
  // chunk off the connection; false when it is malformed or only requests of
  // the other kind wait (connection closed), or none waits.
  template <class Resp>
  bool take_chunk_resp(NTGConn* rec, const WirePackage& pkg, const char* what, int32_t kind, Resp* resp,
                       std::deque<CtxPtr>* waiting);
  // Adds ctx to a request of the same kind for its chunk in flight on rec,
  // which then answers both; false (ctx kept) when there is none.
  bool join_chunk_in_flight(NTGConn* rec, CtxPtr& ctx);
  void put_chunk_resp(NTGConn* rec, const WirePackage& pkg);
  void get_chunk_resp(NTGConn* rec, const WirePackage& pkg);
  void answer_chunk(NTGCtx& ctx, int32_t result, const uint8_t* raw, uint32_t raw_len);

  // --- index objects (nettransmittergroup_index.cpp) ---
  void process_index_request(NTGConn* rec, ThreadMsg& msg);
  bool send_index_ctx(NTGConn* rec, CtxPtr ctx);
  // The context of an index request, its key, text and path copied from
  // the request's NetTransmitterGroupIndexMsgCtx; null when it has none.
  CtxPtr index_ctx(int32_t kind, const ThreadMsg& msg);
  bool put_index(NTGConn* rec, const NTGCtx& ctx);
  bool get_index(NTGConn* rec, const NTGCtx& ctx);
  void put_index_resp(NTGConn* rec, const WirePackage& pkg);
  void get_index_resp(NTGConn* rec, const WirePackage& pkg);
  void answer_index(NTGCtx& ctx, int32_t result, const uint8_t* raw, uint32_t raw_len);

  // --- deletions and subscriptions (nettransmittergroup_delsub.cpp) ---
  // The context of a 202/203/204 request with its list taken over; null
  // for a message without a usable context.
  CtxPtr delsub_ctx(ThreadMsg& msg);
  // Cuts a deletion longer than kNtgDelBatchMax ids: the rest goes to
  // retry_del_ctxs in contexts of its own, due at once.
  void split_deletion(NTGCtx& ctx);
  void process_MSG_TYPE_NTG_DEL_CHUNK(NTGConn* rec, ThreadMsg& msg);
  void process_MSG_TYPE_NTG_DEL_INDEX(NTGConn* rec, ThreadMsg& msg);
  void process_MSG_TYPE_NTG_SUB_CHUNK(NTGConn* rec, ThreadMsg& msg);
  // Sends (or, for a deletion left with nothing to delete, drops) ctx; a
  // deletion whose ids cannot be checked waits as a refused one does.
  bool send_delsub_ctx(NTGConn* rec, CtxPtr ctx);
  // Takes out of a deletion every id the live catalogue references again
  // (a backup stored the chunk anew, a rebuild brought the row back); 0, or
  // the code of the read that failed (the list is then left as it was).
  int drop_referenced(NTGCtx& ctx);
  // The deletion gate this thread asks.
  DeletionGuard& guard();
  // An unsettled chunk deletion a node accepted: the send lost before is
  // done with; the block rows of the ids taken out of it since no longer
  // count them as stored on the nodes.
  void settle_lost_send(NTGCtx& ctx);
  // Stores a chunk deletion in the catalogue, once, before its first send
  // (and an unsettled one whose row is missing at its next refusal or
  // loss); 0 or the catalogue's code.
  int keep_unsettled(NTGCtx& ctx);
  // A deletion a node accepted, or one given up: its row goes.
  void drop_row(NTGCtx& ctx);
  // Records in the deletion's row whether a send may be pending on a node;
  // 0 or the catalogue's code.
  int mark_row_on_wire(NTGCtx& ctx, bool on_wire);
  // Removes settled_rows from the catalogue when nothing waits to be marked.
  void drop_settled_rows();
  // Marks the rows of distrust_pending, keeping the ids that fail.
  void distrust_pending_chunks();
  bool del_chunk(NTGConn* rec, const std::vector<std::string>& ids, uint32_t* seq);
  bool del_index(NTGConn* rec, uint64_t taskid, int32_t tasktype, uint64_t version,
                 const std::vector<uint64_t>& hashnodes, uint32_t* seq);
  bool sub_chunk(NTGConn* rec, const std::vector<std::string>& ids, uint32_t* seq);
  void del_chunk_resp(NTGConn* rec, const WirePackage& pkg);
  void del_index_resp(NTGConn* rec, const WirePackage& pkg);
  void sub_chunk_resp(NTGConn* rec, const WirePackage& pkg);
  // A malformed batch answer, or one of another kind than its request
  // (outcome), closes the connection; a refused request goes back to the
  // retry queue.
  void settle_batch_answer(NTGConn* rec, int32_t outcome, const char* what, CtxPtr ctx, int32_t ret);
  // A deletion or subscription whose try failed (how): back to its retry
  // queue with a longer delay, or dropped after kNtgMaxRefusals. An
  // unsettled chunk deletion keeps its ids registered and is never dropped.
  void refused(CtxPtr ctx, int32_t code, TryFailed how = TryFailed::kRefused);
  // A deletion the gate holds back while the version deletion round has the
  // archive store closed: it waits for the round's end, no try counted.
  void wait_for_round(CtxPtr ctx);
  // An unsettled chunk deletion lost kNtgParkedTimeoutSec ago and refused or
  // lost again since (code): marked stuck, once.
  void mark_if_stuck(NTGCtx& ctx, int32_t code);
  // Takes one subscription from ntg_sub_chunk_ring and starts it on rec; 1 when it did.
  uint32_t send_sub_from_ring(NTGConn* rec);
  // Whether a retry queue holds a context whose delay has passed.
  static bool retry_due(const std::deque<CtxPtr>& queue, int64_t now);

  // --- small files (nettransmittergroup_smallfile.cpp) ---
  void process_MSG_TYPE_NTG_PUT_SMALL_FILE(NTGConn* rec, ThreadMsg& msg);
  void process_MSG_TYPE_NTG_GET_SMALL_FILE(NTGConn* rec, ThreadMsg& msg);
  bool put_smallfile(NTGConn* rec, const std::string& name, const std::string& bytes);
  bool get_smallfile(NTGConn* rec, const std::string& name, const std::string& deviceid);
  bool send_smallfile_ctx(NTGConn* rec, CtxPtr ctx);
  void put_smallfile_resp(NTGConn* rec, const WirePackage& pkg);
  void get_smallfile_resp(NTGConn* rec, const WirePackage& pkg);
  // no_copy: the node's own answer that it keeps no such file.
  void answer_smallfile(NTGCtx& ctx, int32_t result, const uint8_t* raw, uint32_t raw_len, bool no_copy = false);

  // --- striping (stripe*.cpp) ---
  // One striping turn: usage load, one upload, downloads, deletions on the
  // storages; returns what it started.
  uint32_t stripe_work();
  bool striping() const;
  // A storage none of whose connections is up or coming up: its requests
  // fail at once instead of waiting.
  bool storage_unusable(uint32_t storage) const;
  void cloud5_init();
  uint32_t cloud5_put_loop();
  // Puts member pos of group gid on its storage (rec may be null: the
  // storage is unusable and the member fails at once).
  void cloud5_put_member(NTGConn* rec, uint32_t gid, size_t pos);
  void cloud5_put_chunk_resp(NTGCtx& ctx, int32_t code);
  // Queues padding for the missing members of upload group gid.
  void cloud5_pad_group(uint32_t gid);
  void cloud5_put_group_check(uint32_t gid);
  void cloud5_put_chunk_group_complete(StripeGroup& g);
  uint32_t cloud5_get_loop();
  void cloud5_get_member(NTGConn* rec, uint32_t gid, size_t pos);
  void cloud5_get_chunk_resp(NTGCtx& ctx, int32_t code, const uint8_t* raw, uint32_t raw_len);
  void cloud5_get_group_check(uint32_t gid);
  void cloud5_start_rebuild(uint32_t gid, StripeGroup& g);
  void cloud5_rebuild(StripeGroup& g);
  void cloud5_get_chunk_group_complete(uint32_t gid);
  // A striped request that ends without an answer (time-out, retries, no
  // connection) settles its member with code.
  void stripe_ctx_failed(NTGCtx& ctx, int32_t code);
  // Whether the group a striped context serves still exists.
  bool stripe_ctx_alive(const NTGCtx& ctx) const;
  // Moves the ids of ctx that carry a storage into deletions of their own
  // for that storage.
  void split_striped_deletion(NTGCtx& ctx);
  uint32_t stripe_deletions();

  StripeState stripe_;

  // Waits for a socket event or a message: up to 25 ms while the thread
  // holds queued work, up to a second while requests are in flight (their
  // answer deadline), else until its next timer; an open connection
  // without requests costs no wake-up.
  void idle_wait_events();
  int idle_wait_ms() const;
  bool in_flight_anywhere() const;

  std::atomic<bool> idle_{false};
  // Answers their requester's inbox had no room for, per requester
  // (requester_key), in order; their number and payload bytes.
  std::map<uint32_t, std::deque<ThreadMsg>> undelivered_;
  size_t undelivered_count_ = 0;
  size_t undelivered_bytes_ = 0;
  // Per thread: the last rebuild of the record list and the last check.
  int64_t last_node_refresh = 0;
  int64_t last_conn_check = 0;
  int64_t last_expire_check = 0;
  int32_t next_attempt_ = 0;
  // When the request being taken was pushed into the group inbox or a ring
  // (0: none is being taken); new_ctx stamps it as the context's asked_sec.
  int64_t taking_asked_sec_ = 0;
  // When this thread last took a node's answer to a request with a
  // requester; read by the group's other threads.
  std::atomic<int64_t> answer_seen_sec_{0};
  // group_answer_seen() as of the expiry pass under way.
  int64_t deadline_seen_sec_ = 0;
};

}  // namespace vantorel
