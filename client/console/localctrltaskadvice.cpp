/*
 * Translates an error code, or the number found in a database tool's output, into the texts and
 * link shown to the user. Both public functions switch on a number and let fill or fill_help write
 * all four fields of the result. The small text helpers cut names out of the error message; each
 * returns an empty string when its marks are missing, so advice is still given, only without the
 * name. Pieces cut from the message pass through html_escape before they are joined to markup.
 */
#include "client/console/localctrltaskadvice.h"

#include <cstddef>

#include "client/core/systeminfo.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {

std::string support_link = "https://support.zervada.example/chat";
std::string help_site = "http://help.zervada.example";

namespace {

const char kContactName[] = "联系客服";
const char kSolutionName[] = "解决方法";
const char kBreak[] = "<br/>";

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 text compare unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Position of needle in text at or after from, ASCII letter case ignored.
size_t find_nocase(const std::string& text, const std::string& needle, size_t from = 0) {
  if (needle.size() > text.size()) return std::string::npos;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lower(text[i + k]) == lower(needle[k])) ++k;
    if (k == needle.size()) return i;
  }
  return std::string::npos;
}

// The text between the end of the match of open (letter case ignored) and
// the next close; empty when either is missing.
std::string between(const std::string& text, const std::string& open, const std::string& close,
                    bool close_nocase) {
  size_t at = find_nocase(text, open);
  if (at == std::string::npos) return std::string();
  // The search for close starts behind the whole opening match, so a quote that ends open is not
  // taken for the closing one. With "View '" and "'", the text "View 'shop.v1' references" gives
  // shop.v1.
  at += open.size();
  size_t end = close_nocase ? find_nocase(text, close, at) : text.find(close, at);
  if (end == std::string::npos) return std::string();
  return text.substr(at, end - at);
}

// The text between the first two single quotes at or after from.
std::string quoted(const std::string& text, size_t from = 0) {
  // In "Table 'shop.orders' doesn't exist" the first pair encloses shop.orders, and the later
  // apostrophe is never reached.
  size_t open = text.find('\'', from);
  if (open == std::string::npos) return std::string();
  size_t close = text.find('\'', open + 1);
  if (close == std::string::npos) return std::string();
  return text.substr(open + 1, close - open - 1);
}

// MySQL server and client error numbers the advice knows.
constexpr int32_t kMysqlNotFormFile = 1033;     // incorrect table information
constexpr int32_t kMysqlDbAccessDenied = 1044;  // access denied to a database
constexpr int32_t kMysqlAccessDenied = 1045;    // access denied for a user
constexpr int32_t kMysqlNoSuchTable = 1146;     // table does not exist
constexpr int32_t kMysqlConnHostError = 2003;   // cannot connect to the server

// Decimal at pos: blanks, an optional sign, digits; 0 when there is none.
// The value saturates instead of overflowing.
int32_t read_number(const std::string& text, size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
  bool negative = false;
  // The index moves past either sign, but only '-' sets negative.
  if (pos < text.size() && (text[pos] == '-' || text[pos] == '+')) negative = text[pos++] == '-';
  int64_t value = 0;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    value = value * 10 + (text[pos] - '0');
    // Clamping at every digit keeps the next multiplication within int64_t however long the digit
    // run is.
    if (value > INT32_MAX) value = INT32_MAX;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

// A number printed in the message takes precedence over the caller's code, which is used when the
// phrase is absent or no nonzero number follows it.
int32_t db_error_key(const std::string& text, int32_t code) {
  size_t at = find_nocase(text, "Got error");
  if (at == std::string::npos) return code;
  // The phrase has 9 characters; 10 also skips the one behind it. Both "Got error: 1045" and "Got
  // error 28" are read this way, while a colon left in place would stop read_number at 0.
  int32_t n = read_number(text, at + 10);
  return n != 0 ? n : code;
}

// Assigns every field, so nothing from an earlier use of *out remains. prob and sol are stored as
// given: callers escape the foreign parts first. Without contact, the link and its name are both
// empty.
void fill(ErrorAdvice* out, std::string prob, std::string sol, bool contact) {
  out->prob = std::move(prob);
  out->solsummary = std::move(sol);
  out->soladdr = contact ? support_link : std::string();
  out->solname = contact ? kContactName : "";
}

void fill_help(ErrorAdvice* out, std::string prob, std::string sol, const char* page) {
  out->prob = std::move(prob);
  out->solsummary = std::move(sol);
  // page is appended directly, so it has to begin with '/'.
  out->soladdr = help_site + page;
  out->solname = kSolutionName;
}

}  // namespace

// Works in one pass over the input, so the '&' of an entity it has just written is not escaped
// again: "a<b&c" becomes "a&lt;b&amp;c". Calling it twice on the same text would escape those
// entities, so do it once, where the piece is inserted.
std::string html_escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

int32_t make_error_advice(int32_t code, const std::string& text, ErrorAdvice* out) {
  switch (code) {
    case plat::err::kFileNotFound: {
      std::string sol = "请检查要备份的文件或目录是否存在";
      if (system_info.driver_type.load(std::memory_order_relaxed) != 0) sol += "，请检查混合备份目录是否存在";
      // Only the message is escaped; escaping the joined string would turn kBreak into visible
      // text.
      fill(out, "文件或目录不存在", sol + kBreak + html_escape(text), true);
      return 0;
    }
    case plat::err::kRunStopped:
      fill(out, "任务中止", "请点击备份按钮重新开始任务", false);
      return 0;
    case plat::err::kAccessDenied:
      fill(out, "文件或目录拒绝访问", std::string("请给泽瓦达程序用户授予相应的访问权限") + kBreak + html_escape(text), true);
      return 0;
    case plat::err::kSharingViolation:
      fill(out, "文件被其他程序占用", std::string("请关闭占用该文件的程序再次尝试") + kBreak + html_escape(text), false);
      return 0;
    // The POSIX and Winsock numbers for a reset connection share one answer. Case labels must
    // differ, so a new code equal to an existing one does not compile.
    case plat::err::kPosixConnReset:
    case plat::err::kWsaConnReset:
      fill(out, "与服务器的连接异常断开", "请检查网络连接是否正常、确认防火墙设置正确，或稍后重试", true);
      return 0;
    case plat::err::kWsaConnAborted:
      fill(out, "网络异常", "请检查安全软件设置，确保zervasrv程序能够正常连网", true);
      return 0;
    default:
      return -1;
  }
}

int32_t make_db_error_advice(const std::string& text, int32_t code, ErrorAdvice* out) {
  // The literal labels share one switch with kRunStopped and the MySQL constants, so a number can
  // have only one meaning here, whichever source it came from.
  switch (db_error_key(text, code)) {
    case 1: fill(out, "权限不足", "请以管理员权限启动泽瓦达程序", false); return 0;
    case 3: fill(out, "未知错误", "", true); return 0;
    case plat::err::kRunStopped: fill(out, "任务中止", "请点击备份按钮重新开始任务", false); return 0;
    case 23: fill(out, "数据库打开文件数过多", "请检查数据库配置，增加数据库打开文件数", false); return 0;
    case 28:
    case 193:
    case 195: fill(out, "mysqldump错误，磁盘空间不足", "请检查磁盘空间剩余大小", false); return 0;
    case 41: fill(out, "mysql指令不存在", "", true); return 0;
    case 45: fill(out, "mysqldump指令不存在", "", true); return 0;
    case 83: {
      // The user follows the first ": " exactly; " has" ends it in any case.
      std::string user;
      size_t at = text.find(": ");
      if (at != std::string::npos) {
        size_t end = find_nocase(text, " has", at + 2);
        // "mysqldump: bob has" gives at = 9 and end = 14, so 3 characters from position 11: bob.
        if (end != std::string::npos) user = text.substr(at + 2, end - at - 2);
      }
      fill_help(out, "mysqldump错误，用户" + html_escape(user) + "可能缺少系统表select权限",
                "请授予该用户相关系统表select权限", "/?page_id=902");
      return 0;
    }
    case 144:
      fill_help(out, "数据库表" + html_escape(quoted(text)) + "已损坏", "使用myisamchk尝试修复，或尝试恢复数据库",
                "/?page_id=898");
      return 0;
    case 214: fill(out, "无法备份视图" + html_escape(between(text, "View '", "'", false)), "", true); return 0;
    case kMysqlNotFormFile:
      fill(out, "数据库表结构损坏" + html_escape(quoted(text)),
           "请恢复相关数据及日志文件后再执行备份。如果执行恢复同样遇到此问题，请在全新数据库实例中恢复。", false);
      return 0;
    case kMysqlDbAccessDenied: {
      std::string user;
      std::string db;
      size_t u = find_nocase(text, "user ");
      // Searching behind "user " finds the " to " that ends the account. For "user 'bob'@'%' to
      // database 'shop'" the user is 'bob'@'%' with its quotes, and quoted starts at " to ", so it
      // skips those quotes and returns shop.
      size_t to = find_nocase(text, " to ", u == std::string::npos ? 0 : u + 5);
      if (to != std::string::npos) {
        if (u != std::string::npos) user = text.substr(u + 5, to - u - 5);
        db = quoted(text, to);
      }
      fill_help(out, "用户" + html_escape(user) + "需要数据库" + html_escape(db) + "的锁表权限",
                "请授予该用户LOCK TABLES权限", "/?page_id=906");
      return 0;
    }
    case kMysqlAccessDenied:
      // The account is cut at " (" rather than at a quote, because it holds several quotes itself,
      // as in 'bob'@'%' (using password: YES).
      fill_help(out, "用户" + html_escape(between(text, "user ", " (", true)) + "无法登录数据库",
                "1，请检查账号密码是否正确。<br/>2，请检查账号是否被授权登录数据库。", "/?page_id=911");
      return 0;
    case kMysqlNoSuchTable:
      fill(out, "表" + html_escape(quoted(text)) + "不存在", "如果该表已经被删除，请彻底清除该表的残留文件并再次备份", false);
      return 0;
    case kMysqlConnHostError:
      // quoted would not work here: in "Can't connect to MySQL server on 'dbhost'" the first quote
      // is the apostrophe in "Can't".
      fill(out, "无法连接到" + html_escape(between(text, "server on '", "'", false)), "请检查该数据库是否已经正常启动",
           false);
      return 0;
    default:
      return -1;
  }
}

}  // namespace vantorel
