// vantorel::LocalCtrlThread: the backup service's local HTTP server. One
// network thread of group 0 serves on one port both the browser console's
// static pages (web/ under the working directory) and the local control API
// (the routes of localctrlroutes.h). Everything runs on this thread: parsing,
// the access check, the commands, static files, and the answers other
// threads send for requests that had to wait (parked under a request id with
// a time-out). Start-up creates it first and sends it the listen request;
// other threads talk to it only by thread messages.
//
// Limits for its peers: a request head of at most 16 KiB that must be whole
// within kHeadDeadlineSec of its first byte (or of the connect), a body of at
// most 1 MiB, 256 connections (the listener's cap) of which untrusted peers
// hold at most kTrustedReserve fewer and one untrusted account (or remote
// address) at most kPeerConnCap, 120 s of idleness.
//
// A connection is served one request at a time, in the order they came:
// while its answer is parked, while a static file is still being queued (in
// slices, never whole), or while more than kConnQueueCap bytes wait to be
// sent (for untrusted peers together kQueueCapTotal), the requests behind it
// wait in its buffer, and once that holds kHeldReadCap bytes the connection
// is not read.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/console/localctrlaccess.h"
#include "client/console/localctrlcmd.h"
#include "client/console/localctrlrefusals.h"
#include "client/console/localctrlrequest.h"
#include "client/console/localctrlsession.h"
#include "lib/asyncpp/multiplexnetthread.h"
#include "lib/platform/plat_fs.h"

namespace vantorel {

constexpr uint32_t kLocalCtrlIdleTimeout = 120;
constexpr int32_t kParkTimerType = 1;
constexpr int32_t kAutoLoginTimerType = 3;
constexpr uint32_t kAutoLoginIntervalSec = 36000;  // 10 hours
constexpr int32_t kSweepTimerType = 4;
constexpr int32_t kRefusalTimerType = 5;
// Static files larger than this are not served.
constexpr uint64_t kStaticFileCap = 32ull * 1024 * 1024;
constexpr uint32_t kHeadDeadlineSec = 10;
constexpr int32_t kTrustedReserve = 32;
constexpr uint32_t kPeerConnCap = 16;
constexpr size_t kConnQueueCap = 256 * 1024;
constexpr size_t kQueueCapTotal = 16 * 1024 * 1024;
constexpr size_t kFileSlice = 64 * 1024;
// A held connection is read on until its buffer holds this much.
constexpr int32_t kHeldReadCap = 16 * 1024;

class LocalCtrlThread : public asyncpp::MultiplexNetThread<asyncpp::SelSelector> {
 public:
  // result: 0 when the port is bound and listening, else the bind or listen
  // error; port: the port bound (the one asked for, or the one the system
  // chose for port 0).
  using ListenAnswer = std::function<void(int32_t result, uint16_t port)>;

  explicit LocalCtrlThread(ListenAnswer on_listen_answer = nullptr);
  ~LocalCtrlThread() override;

  void process_msg(ThreadMsg* msg) override;
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;
  void on_close(asyncpp::NetConnect* conn) override;
  int32_t on_accept(int sock) override;
  int32_t poll() override;
  void process_net_msg(asyncpp::NetConnect* conn) override;
  using NetBaseThread::frame;  // the owning AsyncFrame
  int32_t frame(asyncpp::NetConnect* conn) override;

  // --- parked requests (commands and answer handlers) ---
  // A random id in 10000..99999 that no parked request holds; 0 when none
  // could be found.
  uint64_t make_request_id();
  // Takes ctx, arms its time-out and enters it under id.
  void park_request(uint64_t id, LocalCtrlMsgCtx* ctx, uint32_t timeout_sec);
  LocalCtrlMsgCtx* find_pending_request(uint64_t id);
  // Cancels the time-out and frees the record; nothing when id is not parked.
  void remove_pending_request(uint64_t id);
  size_t pending_count() const { return pending.size(); }
  // Writes the answer of a parked request with write(), sends it as plain
  // JSON and removes the request; kCrtNoEntry when id is not parked (the
  // answer is dropped), else the send's result.
  int32_t answer_parked(uint64_t id, const std::function<void(JsonWriter*)>& write,
                        const std::vector<std::string>& cookies = {});
  // Sends a message without payload to thread to_thread of group 0, from
  // this thread; false when refused (the context is then released).
  bool send_to_thread(uint32_t type, uint16_t to_thread, void* ctx, uint8_t ctx_kind, uint32_t ctx_extra);

  // The three cookies of the console's session for this holder (see
  // session_holder), with values cleared when there is no login, the peer is
  // not trusted or the holder is unknown.
  std::vector<std::string> session_cookies(const std::string& holder, const std::string& host, bool trusted) const;

  // Thread state used by the commands.
  LocalCtrlRequest req;             // the request in hand
  uint8_t session_key[16] = {};     // AES key of the account requests
  int32_t migrate_state = 0;        // 0 none, 1 other device loaded, 2 migrations queued
  int32_t device_mode = 1;          // 1 own device, 2 another device's task database
  std::vector<uint64_t> migrate_tasks;
  std::string req_dev_id = "Undefined";
  std::string req_psw = "Undefined";
  std::string restore_path = "Undefined";
  // What key.txt serves; kept in memory only, never written to disk.
  std::string key_text;
  // Directory of the static files, ending in '/'.
  std::string web_root = "web/";
  // The peer of the request in hand, and whether it is trusted (its
  // connection's trust, see verification_conn; a session cookie does not
  // count). Set once the request passed the access check.
  std::string req_peer;
  std::string req_holder;  // who a session issued for this request belongs to
  bool req_trusted = false;
  // The request in hand comes from a socket of root or of the service's
  // account on this machine, from whichever of its addresses.
  bool req_owner_ok = false;
  // The host cookies of the request in hand are issued for: its Host
  // without the port, "localhost" when it has none.
  std::string req_cookie_host() const;
  // Bytes queued on conn and not yet sent.
  static size_t queued_bytes(const asyncpp::NetConnect& conn);
  // The most bytes one connection held queued at once (any thread may read it).
  std::atomic<size_t> peak_conn_queued{0};

  // Account session upkeep (localctrlaccount.cpp).
  void lc_flush_config();
  void lc_notify_ts_srv();
  void lc_auto_login_srv();

 private:
  void on_listen_request(ThreadMsg* msg);
  int32_t listen_retrying(const std::string& addr, const asyncpp::AddListenerCtx& ctx, int* sock);
  int32_t hold_ipv6_loopback(uint16_t port);
  // How long a held port is tried again, once a second. A socket of another
  // program (a listener, a connection out from the port) may stay for good,
  // so that wait is short. A port held only by connections that are closing
  // (a time-wait or an orphaned socket, which no program owns) is freed by the
  // kernel within its fixed time-wait of 60 s: that wait outlasts it.
  // Start-up waits kListenAnswerLimitMs (client.cpp) for the answer: longer still.
  static constexpr uint64_t kListenOwnedHoldMs = 15000;
  static constexpr uint64_t kListenClosingHoldMs = 75000;
  static constexpr uint32_t kListenRetryMs = 1000;
  void on_listen_answer(ThreadMsg* msg);
  void lc_process_get_status_resp(ThreadMsg* msg);
  void lc_process_switch_back_resp(ThreadMsg* msg);
  void process_lgsrv_resp_timeout(uint64_t id);
  // Answers of the account web service (localctrlaccount.cpp).
  void lc_process_userregister_resp(ThreadMsg* msg);
  void lc_process_login_resp(ThreadMsg* msg);
  void lc_process_auto_login_resp(ThreadMsg* msg);
  void lc_process_userinfo_resp(ThreadMsg* msg);
  void lc_process_setting_update_resp(ThreadMsg* msg);

  // What the thread keeps about one connection.
  struct ConnState {
    uint32_t serial = 0;          // the record's serial; 0 until the thread first sees it
    std::string peer;             // dotted address
    std::string limit_key;        // what kPeerConnCap counts: the account or the address
    bool on_this_machine = false;  // the kernel placed the peer on this machine when it connected
    bool owner_ok = false;        // on this machine: the socket belongs to root or to the service's account
    std::string holder;           // whom a session of this connection belongs to (session_holder)
    bool trusted = false;         // verification_conn without a session, as of its last request
    uint64_t head_since_us = 0;   // a request head is awaited since (0: none)
    bool held = false;            // not read until what it waits for is done
    uint32_t parked = 0;          // its requests parked for an answer
    plat::FileHandle file = plat::kNoFile;       // a static file being queued
    uint64_t file_off = 0;
    uint64_t file_left = 0;
  };

  // Request handling, in order.
  ConnState& state_of(const asyncpp::NetConnect& conn);
  void fill_state(int sock, ConnState* cs);
  void forget_state(int sock);
  bool read_session(const ConnState& cs) const;
  void refresh_local_addrs();
  AccessFacts access_facts(const ConnState& cs, bool session);
  void dispatch(asyncpp::NetConnect* conn, int32_t route_id);
  void reply_now(asyncpp::NetConnect* conn, JsonWriter* w);
  // Holding a connection while its answer is not out, and going on.
  size_t untrusted_queued() const;
  bool must_hold(const asyncpp::NetConnect& conn, const ConnState& cs, size_t untrusted_total);
  void hold(asyncpp::NetConnect* conn, ConnState* cs);
  void starve_held(asyncpp::NetConnect* conn);
  int32_t serve_held();
  void sweep_heads();
  // Arms the sweep timer when a head is awaited and it is not armed.
  void arm_sweep();
  bool sweep_armed_ = false;
  // A refused request is counted, and logged as RefusalLog allows.
  void note_refusal(const ConnState& cs);
  void flush_refusals();
  RefusalLog refusals_;
  bool refusal_timer_armed_ = false;
  // Static files (localctrlfiles.cpp).
  void lc_handle_file_request(asyncpp::NetConnect* conn, const std::string& holder, bool trusted);
  void send_key_file(asyncpp::NetConnect* conn);
  // Queues the next slices of the file being sent, up to the queue cap;
  // false when the connection had to be closed.
  bool queue_file_slices(asyncpp::NetConnect* conn, ConnState* cs);
  static void close_file(ConnState* cs);

  ListenAnswer on_listen_answer_;
  SessionSigner signer_;
  std::vector<std::string> local_addrs_;
  int64_t local_addrs_at_ = 0;
  std::unordered_map<int, ConnState> states_;
  std::unordered_map<std::string, uint32_t> per_key_;
  std::vector<int> held_;
  int32_t listen_cap_ = 256;
  uint16_t listen_port_ = 0;
  int v6_hold_ = -1;  // [::1]:listen_port_, bound and never listening
  uint32_t service_uid_ = 0;
  size_t queued_high_ = 0;  // most bytes queued since memory was last handed back
};

}  // namespace vantorel
