/*
 * Answers the console's requests for static files: a request path is judged, resolved below
 * web_root and opened, then sent as an HTTP head followed by slices of the file.
 * lc_handle_file_request takes the decisions, while the free functions supply path checks, content
 * types and head texts. The open file then lives in the connection's ConnState as handle, offset
 * and bytes left, which queue_file_slices uses up and close_file resets. The head has to be queued
 * before the first slice, because slices carry bare file bytes.
 */
#include "client/console/localctrlfiles.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "client/console/localctrlreply.h"
#include "client/console/localctrlsession.h"
#include "client/console/localctrlthread.h"
#include "client/core/systeminfo.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_fs.h"
#include "lib/platform/plat_sysinfo.h"

namespace vantorel {

namespace {

bool begins_nocase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

bool equals_nocase(const std::string& text, const char* other) { return strcasecmp(text.c_str(), other) == 0; }

// A file above the cap reaches the last line as kNotEnoughMemory and is answered with 500, not
// 404.
const char* canned_for_error(int rc) {
  if (rc == plat::err::kFileNotFound || rc == plat::err::kPathNotFound || rc == plat::err::kDirectory) {
    return kCanned404;
  }
  if (rc == plat::err::kAccessDenied) return kCanned403;
  return kCanned500;
}

// Judged by the first byte alone: a key counts as set when that byte is nonzero.
bool data_key_set() {
  uint8_t key[16];
  system_info.get_data_key(key);
  return key[0] != 0;
}

// Opens the regular file at real for sending, within the cap; 0 or a file
// error code.
int open_static_file(const std::string& real, plat::FileHandle* fd, uint64_t* size) {
  plat::FileStat st;
  int rc = plat::file_stat(real.c_str(), &st);
  if (rc != 0) return rc;
  if (!st.is_regular) return plat::err::kFileNotFound;
  if (st.size > kStaticFileCap) return plat::err::kNotEnoughMemory;
  rc = plat::file_open_read_sized(real.c_str(), fd, size);
  if (rc != 0) return rc;
  // The file may have grown between the stat and the open, so the size found at the open is held
  // to the cap too. The caller sees just an error code, so the handle must be closed here.
  if (*size > kStaticFileCap) {
    plat::file_close(*fd);
    *fd = plat::kNoFile;
    return plat::err::kNotEnoughMemory;
  }
  return 0;
}

}  // namespace

bool static_path_ok(const std::string& path) {
  if (path.empty() || path[0] == '/') return false;
  if (path.find("..") != std::string::npos || path.find("//") != std::string::npos) return false;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  size_t start = 0;
  // The <= lets the last segment be tested and still ends the loop, since start becomes size + 1
  // after it. "a/./b" is cut into "a", "." and "b" and refused; ".a" passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, ".") == 0) return false;
    start = end + 1;
  }
  return true;
}

const char* static_content_type(const std::string& ext) {
  if (begins_nocase(ext, "htm")) return "text/html";
  if (equals_nocase(ext, "css")) return "text/css";
  if (equals_nocase(ext, "json")) return "application/json";
  if (equals_nocase(ext, "js")) return "text/javascript";
  if (begins_nocase(ext, "jp")) return "image/jpeg";
  if (equals_nocase(ext, "ico")) return "image/x-icon";
  if (equals_nocase(ext, "gif")) return "image/gif";
  if (equals_nocase(ext, "png")) return "image/png";
  if (equals_nocase(ext, "txt")) return "application/octet-stream";
  return nullptr;
}

// target enters the header unescaped, so it must hold no CR or LF; the callers here pass
// constants.
std::string redirect_answer(const std::string& target) {
  return "HTTP/1.1 302 Redirect\r\nContent-Length: 0\r\nConnection: keep-alive\r\nContent-Type: "
         "text/html;charset=UTF-8\r\nServer: vantorel\r\nLocation: /" +
         target + "\r\n\r\n";
}

// Last-Modified repeats the time of the answer, not the file's own time. size must equal the body
// bytes that follow, or a kept-alive peer misreads the next answer.
std::string file_answer_head(uint64_t size, const std::string& extra, const char* type, int64_t now) {
  const std::string date = http_date(now);
  return "HTTP/1.1 200 OK\r\nDate: " + date + "\r\nLast-Modified: " + date +
         "\r\nServer: vantorel\r\nConnection: keep-alive\r\nContent-Length: " + std::to_string(size) + "\r\n" +
         extra + "Content-Type: " + type + ";charset=UTF-8\r\n\r\n";
}

void LocalCtrlThread::send_key_file(asyncpp::NetConnect* conn) {
  if (key_text.empty()) {
    send_canned_and_close(*this, *conn, kCanned404);
    return;
  }
  const std::string head = file_answer_head(key_text.size(), "Content-Disposition: attachment; filename=key.txt\r\n",
                                            "application/octet-stream", now_sec.load(std::memory_order_relaxed));
  send_bytes_copy(*this, *conn, head + key_text);
}

void LocalCtrlThread::lc_handle_file_request(asyncpp::NetConnect* conn, const std::string& holder, bool trusted) {
  const std::string path = req.params.path();
  if (path == "key.txt") {
    send_key_file(conn);  // the access check let only trusted peers this far
    return;
  }
  // A dot in a directory name gives no usable extension: "a.b/c" yields "b/c", which has no
  // content type and ends in 404.
  const size_t dot = path.rfind('.');
  const char* type = dot == std::string::npos ? nullptr : static_content_type(path.substr(dot + 1));
  if (type == nullptr || !static_path_ok(path)) {
    send_canned_and_close(*this, *conn, kCanned404);
    return;
  }
  const std::string ext = path.substr(dot + 1);
  const bool html = begins_nocase(ext, "htm");
  if (html) {
    // The two redirects exclude each other through key_set, so neither target redirects again.
    // Other file types skip this check, which lets the install page load its styles and scripts
    // before a key exists.
    const bool install_page = equals_nocase(path, "view/install/step.html");
    const bool key_set = data_key_set();
    if (install_page && key_set) {
      send_bytes_copy(*this, *conn, redirect_answer("view/index.html"));
      return;
    }
    if (!install_page && !key_set) {
      send_bytes_copy(*this, *conn, redirect_answer("view/install/step.html"));
      return;
    }
  }
  LOG_TRACE("request file:%s, cwd:%s", path.c_str(), plat::current_dir().c_str());
  std::string root;
  std::string real;
  int rc = plat::real_path(web_root.c_str(), &root);
  // path has no leading '/', so web_root must end in one. The check below adds "/" to the resolved
  // root so that a sibling fails: with root "/a/web", "/a/web2/x.js" is refused.
  if (rc == 0) rc = plat::real_path((web_root + path).c_str(), &real);
  // The file must lie below web/ after every link is followed.
  if (rc == 0 && real.compare(0, root.size() + 1, root + "/") != 0) rc = plat::err::kFileNotFound;
  plat::FileHandle fd = plat::kNoFile;
  uint64_t size = 0;
  if (rc == 0) rc = open_static_file(real, &fd, &size);
  if (rc != 0) {
    send_canned_and_close(*this, *conn, canned_for_error(rc));
    return;
  }
  std::string extra;
  if (html) {
    for (const std::string& c : session_cookies(holder, req_cookie_host(), trusted)) extra += "Set-Cookie: " + c + "\r\n";
    extra += "X-Frame-Options: SAMEORIGIN\r\n";
  } else if (equals_nocase(ext, "txt")) {
    extra = "Content-Disposition: attachment; filename=key.txt\r\n";
  }
  const int64_t now = now_sec.load(std::memory_order_relaxed);
  ConnState& cs = state_of(*conn);
  // A kept-alive connection may still hold the file of an earlier answer; its handle would leak
  // when cs.file is overwritten.
  close_file(&cs);
  if (send_bytes_copy(*this, *conn, file_answer_head(size, extra, type, now)) != 0) {
    // Until cs.file takes it, the handle belongs to this function, so close_file would not find
    // it.
    plat::file_close(fd);
    close_now(conn);
    return;
  }
  // The body follows in slices as the peer takes them (serve_held).
  cs.file = fd;
  cs.file_off = 0;
  cs.file_left = size;
  queue_file_slices(conn, &cs);
}

// Can be repeated: a second call finds kNoFile and closes nothing.
void LocalCtrlThread::close_file(ConnState* cs) {
  if (cs->file != plat::kNoFile) plat::file_close(cs->file);
  cs->file = plat::kNoFile;
  cs->file_left = 0;
}

// Returns true both when the file is finished and when the queue is merely full, with file_off and
// file_left marking where to resume. After false the connection has been closed and the caller
// must leave it alone. The cap is tested before each slice, so the last one may overshoot it.
bool LocalCtrlThread::queue_file_slices(asyncpp::NetConnect* conn, ConnState* cs) {
  while (cs->file_left > 0 && queued_bytes(*conn) < kConnQueueCap) {
    // Compared before the cast, so a large file_left is not cut down to a narrower size_t.
    const size_t want = cs->file_left < kFileSlice ? static_cast<size_t>(cs->file_left) : kFileSlice;
    void* slice = malloc(want);
    size_t got = 0;
    int rc = slice == nullptr ? plat::err::kCrtNoMemory : plat::file_pread(cs->file, slice, want, cs->file_off, &got);
    if (rc == 0 && got == 0) rc = plat::err::kHandleEof;  // the file shrank under the answer: its length cannot be kept
    if (rc == 0) rc = send(*conn, slice, static_cast<int32_t>(got), MSG_OWN_FREE);
    if (rc != 0) {
      // A successful send takes over the slice; on failure it is still owned here, and free
      // accepts the null of a failed malloc.
      free(slice);
      LOG_WARN("static file to sockfd:%d stopped:%d", conn->sock, rc);
      close_file(cs);
      close_now(conn);
      return false;
    }
    // Advances by what was read, not by want, so a short read just leads to another slice.
    cs->file_off += got;
    cs->file_left -= got;
  }
  // An empty file never enters the loop and is closed here at once.
  if (cs->file_left == 0) close_file(cs);
  return true;
}

}  // namespace vantorel
