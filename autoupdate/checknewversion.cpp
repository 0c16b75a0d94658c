/*
 * Asks the update host for a later release on a timer, verifies the signed manifest in the answer,
 * then fetches the archive over a second connection and stages it. status_ carries the progress: 0
 * idle, 1 awaiting the version answer, 2 awaiting the archive. active_conn_, active_serial_ and
 * the deadline timer describe the one connection whose answer is awaited, and end_reason_ holds
 * why it failed until on_close logs it. Each round ends in a connection's close, which arms the
 * next check; a round that opens no connection arms it itself.
 */
#include "autoupdate/checknewversion.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/installfailure.h"
#include "autoupdate/logtext.h"
#include "autoupdate/urlencodekeep.h"
#include "lib/asyncpp/dnsthread.h"
#include "lib/common/httpframe.h"
#include "lib/common/jsonreader.h"
#include "lib/common/logger.h"
#include "lib/common/urlcode.h"
#include "lib/platform/plat_atomicfile.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_time.h"

namespace vantorel {

namespace {

// The text is copied to the heap because MSG_OWN_FREE hands the buffer over with the message.
// After a successful send it must not be touched here; after a failed one it is still ours to
// free.
bool queue_text(asyncpp::NetBaseThread* t, int32_t conn_id, const std::string& text) {
  void* buf = malloc(text.size());
  if (buf == nullptr) return false;
  memcpy(buf, text.data(), text.size());
  if (t->send(conn_id, buf, static_cast<int32_t>(text.size()), MSG_OWN_FREE) == 0) return true;
  free(buf);
  return false;
}

// A value of another type reads as empty text, so a number given as "version" is later refused by
// verify_manifest.
std::string json_text(const JsonValue& v) {
  return v.type == JSON_STRING ? std::string(static_cast<const char*>(v.p), v.len) : std::string();
}

// At most 200 bytes of a peer's answer for a log line, control bytes shown as '.'.
std::string log_excerpt(const char* text, int32_t len) {
  std::string out(text, static_cast<size_t>(len < 200 ? len : 200));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '.';
  }
  return out;
}

// The whole file when it holds at most limit bytes.
bool read_bounded(const std::string& path, size_t limit, std::string* out) {
  plat::FileHandle fd = plat::kNoFile;
  uint64_t size = 0;
  if (plat::file_open_read_sized(path.c_str(), &fd, &size) != 0) return false;
  // The size is checked before the resize, so an oversized file costs no memory. A file that
  // shrank after it was sized gives a short read and fails below.
  bool ok = size <= limit;
  if (ok) {
    out->resize(static_cast<size_t>(size));
    size_t got = 0;
    ok = plat::file_pread(fd, &(*out)[0], out->size(), 0, &got) == 0 && got == out->size();
  }
  plat::file_close(fd);
  return ok;
}

// The value of the answer's Content-Length header, when its head is whole.
bool content_length_text(const std::string& head, std::string* value) {
  static const char kName[] = "content-length:";
  // Starting at the first line end skips the status line. Head characters are lowered before the
  // comparison, so kName must stay in lower case; sizeof counts its final zero byte, hence the -
  // 1.
  for (size_t line = head.find("\r\n"); line != std::string::npos; line = head.find("\r\n", line + 2)) {
    size_t at = line + 2;
    if (head.size() - at < sizeof kName - 1) break;
    bool same = true;
    for (size_t i = 0; i + 1 < sizeof kName && same; ++i) same = tolower(static_cast<unsigned char>(head[at + i])) == kName[i];
    if (!same) continue;
    size_t end = head.find("\r\n", at);
    *value = head.substr(at + sizeof kName - 1, end - at - (sizeof kName - 1));
    size_t first = value->find_first_not_of(" \t");
    *value = first == std::string::npos ? std::string() : value->substr(first);
    return true;
  }
  return false;
}

// The size of the chunk whose line starts at p, or -1 when the line holds
// no hexadecimal digit; sizes beyond any cap read as the largest.
int64_t chunk_size_at(const char* buf, int32_t p, int32_t len) {
  int64_t size = -1;
  for (int32_t i = p; i < len; ++i) {
    const char c = static_cast<char>(tolower(static_cast<unsigned char>(buf[i])));
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) break;
    // INT64_MAX >> 4 is the largest size that can still take a digit without overflow. For "1a;x"
    // the size goes from 1 to 1 * 16 + 10 = 26, and the ';' ends the loop.
    size = size < 0 ? digit : size > (INT64_MAX >> 4) ? INT64_MAX : size * 16 + digit;
  }
  return size;
}

// Why the framing refused an answer, from what was received when it did: a
// head that never ended, a length it does not accept, or a body (chunked or
// running to the close) that passed the cap.
std::string refusal_reason(const asyncpp::NetConnect* conn, uint32_t body_cap) {
  const std::string at_most = " (at most " + std::to_string(body_cap) + " bytes)";
  if (conn->head_len <= 0 || conn->recv_buf == nullptr) return "answer refused: its head cannot be framed";
  const std::string head(conn->recv_buf, static_cast<size_t>(conn->head_len));
  std::string value;
  if (content_length_text(head, &value)) return "answer refused: Content-Length " + log_text(value, 32) + at_most;
  const int32_t received = conn->recv_len - conn->head_len;
  if (conn->http_kind != HTTP_KIND_RESPONSE_CHUNKED) {
    if (received > static_cast<int32_t>(body_cap)) return "answer refused: a body without a length passed the cap" + at_most;
    return "answer refused: its head cannot be framed";
  }
  // The framing stopped at the line of the chunk that would not fit.
  const int32_t line = conn->head_len + conn->body_len + (conn->body_len > 0 ? 2 : 0);
  // The line sits behind the head and the chunk data counted so far; when there is such data, the
  // two bytes of its line end are skipped too.
  const int64_t size = chunk_size_at(conn->recv_buf, line, conn->recv_len);
  if (size >= 0 && size + conn->body_len > static_cast<int64_t>(body_cap)) {
    return "answer refused: a chunked body passed the cap" + at_most;
  }
  return "answer refused: its chunks cannot be framed";
}

// Why a connection that still owed its answer ended at the peer's close.
std::string close_reason(const asyncpp::NetConnect* conn) {
  if (conn->head_len == 0 || conn->body_len == 0) return "the peer closed before an answer";
  return "the peer closed after " + std::to_string(conn->recv_len - conn->head_len) + " of " +
         std::to_string(conn->body_len) + " bytes";
}

}  // namespace

CheckNewVersion::CheckNewVersion(const AuSettings& settings, SharedVersions& versions, std::string pubkey_hex)
    : settings_(settings), versions_(versions), pubkey_hex_(std::move(pubkey_hex)) {
  check_seconds = settings_.version_check_seconds;
  http_body_cap = kMaxArchiveBody;
  buffer_cap = static_cast<int64_t>(kMaxArchiveBody) * 2;
  // What a download cut short by a kill left behind is never staged.
  if (!settings_.install_dir.empty()) plat::remove_file((settings_.install_dir + "zerva.zip.part").c_str());
  // The first check comes one second after construction instead of a whole check interval later.
  arm_check(1);
}

CheckNewVersion::~CheckNewVersion() {
  if (timer_armed_) del_timer(check_timer_);
  if (deadline_armed_) del_timer(deadline_timer_);
}

uint32_t CheckNewVersion::body_cap_of(const asyncpp::NetConnect* conn) {
  return conn->tag == kDownloadConn ? kMaxArchiveBody : kMaxVersionAnswerBody;
}

int32_t CheckNewVersion::frame(asyncpp::NetConnect* conn) {
  const uint32_t cap = body_cap_of(conn);
  // The cap is one member for all connections of this thread, and the version connection may still
  // be closing while the download runs. It is therefore set anew for the connection at hand before
  // the base class reads it.
  http_body_cap = cap;
  const int32_t c = NetBaseThread::frame(conn);
  // Why the framing refused is known only now: the connection's close comes
  // later and looks like any other.
  if (c <= 0 && conn->sock == active_conn_ && conn->serial == active_serial_ && end_reason_.empty()) {
    end_reason_ = refusal_reason(conn, cap);
  }
  return c;
}

// An armed timer is replaced, so at most one check is pending.
void CheckNewVersion::arm_check(uint32_t seconds) {
  if (timer_armed_) del_timer(check_timer_);
  check_timer_ = add_timer(seconds, kCheckTimer, 0, 0);
  timer_armed_ = true;
}

void CheckNewVersion::on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) {
  if (type == kDeadlineTimer) {
    if (deadline_armed_ && timerid == deadline_timer_) on_deadline(data);
    return;
  }
  if (type != kCheckTimer) {
    NetBaseThread::on_timer(timerid, type, data, value);
    return;
  }
  // A timer that was replaced meanwhile no longer matches check_timer_ and is ignored.
  if (!timer_armed_ || timerid != check_timer_) return;
  // Cleared before check() because this timer is spent: on_close arms the next check only while
  // the flag is false, and arm_check would otherwise delete a timer that has already fired.
  timer_armed_ = false;
  check();
}

// Makes the new connection the awaited one and starts its deadline. On failure it returns before
// touching the state, so the caller has to arrange the next check.
int CheckNewVersion::open_conn(const char* addr, int32_t tag, uint32_t deadline, int32_t* conn_id) {
  int id = -1;
  int rc = create_connect_socket(addr, http_port, true, tag, &id);
  if (rc != 0) return rc;
  *conn_id = id;
  // Must come before active_conn_ is set, because end_deadline resets that to -1.
  end_deadline();
  asyncpp::NetConnect* c = find_conn(id);
  active_conn_ = id;
  active_serial_ = c != nullptr ? c->serial : 0;
  end_reason_.clear();
  deadline_seconds_ = deadline;
  deadline_timer_ = add_timer(deadline, kDeadlineTimer, static_cast<uint64_t>(id), 0);
  deadline_armed_ = true;
  return 0;
}

// With active_conn_ at -1, a later close or error of the old connection is no longer taken for the
// awaited one.
void CheckNewVersion::end_deadline() {
  if (deadline_armed_) del_timer(deadline_timer_);
  deadline_armed_ = false;
  active_conn_ = -1;
}

void CheckNewVersion::on_deadline(uint64_t data) {
  deadline_armed_ = false;
  asyncpp::NetConnect* c = find_conn(static_cast<int32_t>(data));
  // The id may belong to a newer connection by now; only the awaited one, matched by socket and
  // serial, is reset.
  if (c == nullptr || c->sock != active_conn_ || c->serial != active_serial_ || c->state == asyncpp::CONN_CLOSED)
    return;
  // Set before the reset so that on_close can report it. active_conn_ stays in place here, because
  // on_close needs it to recognise the connection and return status_ to 0.
  end_reason_ = "no whole answer within " + std::to_string(deadline_seconds_) + " s";
  close_reset(c);
}

void CheckNewVersion::check() {
  // The request names the staged version and the answer is compared with it, so the check waits
  // until one is known.
  if (versions_.staged().empty()) {
    arm_check(kWaitStagedSeconds);
    return;
  }
  if (status_ != 0) {
    // A download still runs; its close arms the next check.
    return;
  }
  int rc = asyncpp::dns_query(settings_.update_host.c_str(), resolved_addr_);
  if (rc != 0) {
    LOG_WARN("dns query %s fail:%d, check next time", log_text(settings_.update_host).c_str(), rc);
    arm_check(check_seconds);
    return;
  }
  int32_t conn_id = -1;
  rc = open_conn(resolved_addr_, kCheckConn, answer_deadline, &conn_id);
  if (rc != 0) {
    LOG_WARN("connect %s:%hu fail:%d, try next time", resolved_addr_, http_port, rc);
    arm_check(check_seconds);
    return;
  }
  // send_check_req accepts only status_ 0, so the state moves to 1 after the call.
  send_check_req(conn_id);
  status_ = 1;
}

// The connection goes to update_host, which is also the Host header, while the request line names
// srv_host; the INI can set the two apart. With staged version 2.2.02.0001 and channel 7 the path
// ends in "/upgrade/2.2.02.0001/7".
void CheckNewVersion::send_check_req(int32_t conn_id) {
  if (status_ != 0) {
    LOG_WARN("error status:%d", status_);
    return;
  }
  // Both path segments come from outside the program; encoded they stay one
  // segment each (plain versions and channel ids are unchanged).
  std::string req = "GET http://" + settings_.srv_host + "/index.php/vantorel/upgrade/" +
                    url_encode(versions_.staged()) + "/" + url_encode(settings_.channel_id) +
                    " HTTP/1.1\r\nHost: " + settings_.update_host + "\r\n\r\n";
  LOG_TRACE("send check req: %s", log_text(req).c_str());
  // The result is not needed: a request that was not queued brings no answer, and the deadline
  // ends the connection.
  queue_text(this, conn_id, req);
}

void CheckNewVersion::send_download_req(int32_t conn_id) {
  if (status_ != 1) {
    LOG_WARN("error status:%d", status_);
    return;
  }
  std::string req = "GET " + url_encode_keep_reserved(download_url_) + " HTTP/1.1\r\nHost: " + download_host_ +
                    "\r\n\r\n";
  LOG_DEBUG("send download req: %s", log_text(req).c_str());
  queue_text(this, conn_id, req);
}

void CheckNewVersion::process_net_msg(asyncpp::NetConnect* conn) {
  // The runtime hands over whole packages only; a cut one ends in on_close.
  const int32_t len = conn->body_len;
  const char* body = conn->recv_buf + conn->head_len;
  // State and tag must agree. A further answer on the version connection while the download runs
  // has status_ 2 but the wrong tag, so that connection is just closed.
  if (status_ == 1 && conn->tag == kCheckConn) {
    on_version_answer(conn, body, len);
  } else if (status_ == 2 && conn->tag == kDownloadConn) {
    on_download_answer(conn, body, len);
  } else {
    close_graceful(conn);
  }
}

void CheckNewVersion::on_version_answer(asyncpp::NetConnect* conn, const char* body, int32_t len) {
  // Back to idle first, so every early return below only has to close the connection; on_close
  // then arms the next check without logging a failure.
  status_ = 0;
  end_deadline();
  std::string text(body, static_cast<size_t>(len));
  JsonValue root;
  // The parser moves the cursor through this own copy of the body. The string's final zero byte
  // lets the failure log read from the cursor as a C string.
  char* cursor = &text[0];
  if (!json_parse(&root, &cursor, static_cast<int32_t>(text.size()))) {
    LOG_WARN("json parse fail at:%s, body len:%d", log_text(std::string(cursor), 64).c_str(), len);
    close_graceful(conn);
    return;
  }
  std::string url = json_text(root["url"]);
  if (url.empty()) {
    LOG_WARN("no new version");
    close_graceful(conn);
    return;
  }
  url = url_decode(url);
  size_t scheme = url.find("http://");
  // The search starts behind the seven characters of the scheme, so a slash found right there
  // means an empty host. With scheme at 0 and slash at 11, the host is the 11 - 0 - 7 = 4
  // characters from position 7.
  size_t slash = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 7);
  if (slash == std::string::npos || slash == scheme + 7) {
    LOG_WARN("download url error:%s", log_text(url).c_str());
    close_graceful(conn);
    return;
  }
  UpdateManifest offered;
  offered.version = json_text(root["version"]);
  offered.sha256_hex = json_text(root["sha256"]);
  std::string sig = json_text(root["sig"]);
  std::string reason;
  // The signature is checked before the offered host is resolved or contacted. Once it passes, the
  // version is known to be digits and dots, which is why later log lines print it without
  // log_text.
  int rc = verify_manifest(offered, sig, pubkey_hex_, &reason);
  if (rc != 0) {
    LOG_WARN("update %s from %s refused: %s", log_text(offered.version, 64).c_str(), log_text(url).c_str(),
             reason.c_str());
    close_graceful(conn);
    return;
  }
  // Neither an archive signed for an earlier release nor the one staged
  // already: only a later version is fetched.
  std::string staged = versions_.staged();
  std::string running = versions_.running();
  // The running version may still be unknown and is then left out. With 2.2.02.0001 staged and
  // 2.2.02.0003 running, an offered 2.2.02.0002 passes the first test and fails the second. A
  // staged text that is no version refuses every offer.
  if (!version_is_newer(offered.version, staged) || (!running.empty() && !version_is_newer(offered.version, running))) {
    LOG_WARN("update %s refused: not newer than the running %s and the staged %s", offered.version.c_str(),
             log_text(running, 64).c_str(), log_text(staged, 64).c_str());
    close_graceful(conn);
    return;
  }
  if (held_back(offered)) {
    close_graceful(conn);
    return;
  }
  if (staged_already(offered, sig)) {
    LOG_WARN("update %s staged already and verified, not downloaded again", offered.version.c_str());
    // Without this the next check would again ask with the older staged version and get the same
    // offer.
    versions_.set_staged(offered.version);
    close_graceful(conn);
    return;
  }
  std::string host = url.substr(scheme + 7, slash - scheme - 7);
  rc = asyncpp::dns_query(host.c_str(), resolved_addr_);
  if (rc != 0) {
    LOG_WARN("dns query %s fail:%d, check next time", log_text(host).c_str(), rc);
    close_graceful(conn);
    return;
  }
  int32_t conn_id = -1;
  rc = open_conn(resolved_addr_, kDownloadConn, download_deadline, &conn_id);
  if (rc != 0) {
    LOG_WARN("connect %s:%hu fail:%d, try next time", resolved_addr_, http_port, rc);
    close_graceful(conn);
    return;
  }
  // Stored only once the connection is open; stage_archive later verifies the body against exactly
  // this manifest and signature.
  download_url_ = url;
  download_host_ = host;
  manifest_ = offered;
  archive_sig_ = sig;
  // send_download_req accepts only status_ 1, and the state was reset to 0 on entry; it becomes 2
  // once the request has been handed over.
  status_ = 1;
  send_download_req(conn_id);
  status_ = 2;
  // The version connection is closed last. active_conn_ already names the download, so this close
  // is not mistaken for the download's end.
  close_graceful(conn);
}

void CheckNewVersion::on_download_answer(asyncpp::NetConnect* conn, const char* body, int32_t len) {
  status_ = 0;
  end_deadline();
  int code = 0;
  // The status code follows the first space of the head: "HTTP/1.1 200 OK" gives 200. The search
  // is bounded by head_len, and a head without a space leaves code at 0, which is refused.
  const char* sp = static_cast<const char*>(memchr(conn->recv_buf, ' ', static_cast<size_t>(conn->head_len)));
  if (sp != nullptr) code = atoi(sp + 1);
  if (code == 200 && len > kMinArchiveBody) {
    stage_archive(body, len);
  } else {
    LOG_WARN("download %s fail:%d, body_size:%d, content:%s", log_text(download_url_).c_str(), code, len,
             log_excerpt(body, len).c_str());
  }
  close_graceful(conn);
}

// Uses the same failure record and wait as the watchdog's may_install, so a release whose install
// is being held back is not downloaded either. A record that cannot be read holds nothing back.
bool CheckNewVersion::held_back(const UpdateManifest& offered) {
  InstallFailure f;
  if (read_install_failure(settings_.install_dir, &f) != 0) return false;
  int64_t now = plat::wall_time_sec();
  if (!install_held_back(f, offered.version, now, settings_.install_retry_seconds)) return false;
  LOG_WARN("update %s not fetched: its install failed %u time(s) (%d: %s), next try in %lld s",
           offered.version.c_str(), f.failures, f.code, log_text(f.reason).c_str(),
           static_cast<long long>(install_retry_at(f, settings_.install_retry_seconds) - now));
  return true;
}

bool CheckNewVersion::staged_already(const UpdateManifest& offered, const std::string& sig) {
  UpdateManifest staged;
  std::string staged_sig;
  std::string text;
  if (!read_bounded(settings_.install_dir + kStagedSignatureName, 4096, &text) ||
      !parse_signature_file(text, &staged, &staged_sig))
    return false;
  // These comparisons come before the whole archive is read into memory. They are exact, so a
  // digest in another letter case counts as different and leads to a new download.
  if (staged.version != offered.version || staged_sig != sig || staged.sha256_hex != offered.sha256_hex) return false;
  std::string archive;
  if (!read_bounded(settings_.install_dir + kStagedArchiveName, kMaxArchiveBody, &archive)) return false;
  std::string reason;
  // The files' own word is not enough: the archive on disk is hashed again, so a damaged one or
  // one left from another release is fetched anew.
  return verify_update(archive.data(), archive.size(), offered, sig, pubkey_hex_, &reason) == 0;
}

int CheckNewVersion::stage_archive(const char* body, int32_t len) {
  std::string reason;
  int rc = verify_update(body, static_cast<size_t>(len), manifest_, archive_sig_, pubkey_hex_, &reason);
  if (rc != 0) {
    LOG_WARN("update archive %s not staged: %s", log_text(download_url_).c_str(), reason.c_str());
    return rc;
  }
  std::string final_path = settings_.install_dir + kStagedArchiveName;
  std::string part_path = final_path + ".part";
  // The loader verifies the archive again with what verified it here.
  std::string sig_text = signature_file_text(manifest_, archive_sig_);
  // The signature file goes first, so the new archive never appears under its final name without
  // it. If the process stops in between, an older archive lies beside the new signature;
  // staged_already finds the mismatch and the release is downloaded again.
  rc = plat::write_file_atomic(settings_.install_dir + kStagedSignatureName, sig_text.data(), sig_text.size());
  if (rc != 0) {
    LOG_WARN("write %s fail:%d[%s]", kStagedSignatureName, rc, plat::error_text(rc).c_str());
    return rc;
  }
  plat::FileHandle fd = plat::kNoFile;
  rc = plat::file_open(part_path.c_str(), plat::kOpenCreate, &fd);
  if (rc != 0) {
    LOG_WARN("open zerva.zip fail:%d[%s]", rc, plat::error_text(rc).c_str());
    return rc;
  }
  size_t written = 0;
  rc = plat::file_write_all(fd, body, static_cast<size_t>(len), &written);
  // The data must reach the disk before the rename, or a power failure could leave the final name
  // on incomplete content. The first error is kept in rc and skips the remaining steps, but the
  // file is closed in any case.
  if (rc == 0) rc = plat::file_datasync(fd);
  plat::file_close(fd);
  if (rc == 0) rc = plat::rename_replace(part_path.c_str(), final_path.c_str());
  if (rc != 0) {
    LOG_WARN("fwrite fail:%d[%s]", rc, plat::error_text(rc).c_str());
    plat::remove_file(part_path.c_str());
    return rc;
  }
  LOG_WARN("new version %s downloaded, size:%d", manifest_.version.c_str(), static_cast<int>(written));
  // Announced only after the rename, so other threads never see a version whose archive is not yet
  // in place.
  versions_.set_staged(manifest_.version);
  return 0;
}

void CheckNewVersion::on_close(asyncpp::NetConnect* conn) {
  // False for a connection whose answer was already handled, because end_deadline cleared
  // active_conn_; such a close is normal and logs nothing.
  bool awaited = conn->sock == active_conn_ && conn->serial == active_serial_ &&
                 ((status_ == 1 && conn->tag == kCheckConn) || (status_ == 2 && conn->tag == kDownloadConn));
  if (awaited) {
    std::string why = end_reason_.empty() ? close_reason(conn) : end_reason_;
    if (status_ == 2) {
      LOG_WARN("download %s ended: %s", log_text(download_url_).c_str(), why.c_str());
    } else {
      LOG_WARN("version check ended: %s", why.c_str());
    }
    status_ = 0;
    end_deadline();
  }
  // The version connection's close can arm this timer while the download runs. If it fires then,
  // check() returns without arming another, and the download's own close arms the next one here.
  if (!timer_armed_) arm_check(check_seconds);
}

int32_t CheckNewVersion::on_error(asyncpp::NetConnect* conn, int32_t error) {
  LOG_WARN("socket error:%d, status:%d", error, status_);
  // Only notes the reason; status_ and the deadline are left for on_close to reset.
  if (conn->sock == active_conn_ && conn->serial == active_serial_) {
    if (error != plat::err::kCrtTimedOut) {
      // The same timeout code serves two waits, and the connection's state tells them apart: still
      // connecting, or connected but silent.
      end_reason_ = "socket error " + std::to_string(error);
    } else if (conn->state == asyncpp::CONN_CONNECTING) {
      end_reason_ = "no connection within " + std::to_string(connect_timeout) + " s";
    } else {
      end_reason_ = "no byte for " + std::to_string(idle_timeout) + " s";
    }
  }
  return 0;
}

}  // namespace vantorel
