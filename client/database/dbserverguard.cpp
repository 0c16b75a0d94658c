/*
 * Decides whether a database password may be sent to whoever holds the server's port.
 * check_db_server resolves the host to one numeric address and looks up the listener there before
 * connecting; check_db_connection asks the same about a connected socket. Both leave the verdict
 * to judge, which passes addresses of other machines and accepted accounts and otherwise returns a
 * code and a reason. Refusals over the holder are logged through may_warn, whose record of recent
 * warnings is the state shared between threads.
 */
#include "client/database/dbserverguard.h"

#include <mutex>
#include <vector>

#include "client/core/systeminfo.h"
#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_errors.h"
#include "lib/platform/plat_peeruser.h"
#include "lib/platform/plat_socket.h"

namespace vantorel {
namespace {

// Holders remembered for the hourly WARN line; the oldest makes room.
constexpr size_t kWarnKeys = 32;

struct Warned {
  std::string key;
  uint64_t at_us = 0;
};

std::mutex warn_lock;
std::vector<Warned> warned;

bool may_warn(const std::string& key) {
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  std::lock_guard<std::mutex> g(warn_lock);
  Warned* oldest = nullptr;
  for (Warned& w : warned) {
    if (w.key == key) {
      // A suppressed call leaves at_us alone, so a lasting condition is logged again after an hour
      // instead of being put off by each new attempt.
      if (now - w.at_us < kDbServerWarnEveryUs) return false;
      w.at_us = now;
      return true;
    }
    // Tracks the entry to overwrite when the list is full; with 32 entries scanned and no key
    // matched, it cannot be null.
    if (oldest == nullptr || w.at_us < oldest->at_us) oldest = &w;
  }
  if (warned.size() < kWarnKeys) {
    warned.push_back(Warned{key, now});
  } else {
    *oldest = Warned{key, now};
  }
  return true;
}

bool is_separator(char c) { return c == ',' || c == ' ' || c == '\t' || c == ';'; }

bool named_in(uint32_t uid, const std::string& accounts) {
  size_t at = 0;
  while (at < accounts.size()) {
    while (at < accounts.size() && is_separator(accounts[at])) ++at;
    size_t end = at;
    while (end < accounts.size() && !is_separator(accounts[end])) ++end;
    uint32_t named = 0;
    // Names are compared by the uid they resolve to. A name that does not resolve is passed over
    // and the search goes on; end equals at only after trailing separators.
    if (end > at && plat::account_uid(accounts.substr(at, end - at), &named) == 0 && named == uid) return true;
    at = end;
  }
  return false;
}

std::string holder_text(uint32_t uid) {
  const std::string name = plat::account_name(uid);
  return "uid " + std::to_string(uid) + (name.empty() ? std::string() : " (" + name + ")");
}

// The verdict on a listener found before or right after connecting.
int32_t judge(DbServerKind kind, const plat::ListenerOwner& owner, std::string* why) {
  // The owner of a port on another machine cannot be looked up here, so such addresses pass.
  if (!owner.on_this_machine) return 0;
  if (owner.owner_known && trusted_db_server_uid(kind, owner.uid, system_info.db_server_accounts)) return 0;
  const std::string where = owner.addr.find(':') != std::string::npos
                                ? "[" + owner.addr + "]:" + std::to_string(owner.port)
                                : owner.addr + ":" + std::to_string(owner.port);
  if (owner.owner_known) {
    *why = where + " is held by " + holder_text(owner.uid) +
           ", not an account trusted as a database server (root, the service's, " +
           default_db_server_account(kind) +
           ", or one named in [Database] ServerAccounts): the password was not sent";
    // The uid is part of the key, so a new holder of the same port is logged at once, even within
    // the hour.
    if (may_warn(where + " " + std::to_string(owner.uid))) LOG_WARN("%s", why->c_str());
  } else if (owner.owner_rc == plat::err::kFileNotFound) {
    *why = "nothing listens on " + where + " (or its holder cannot be told): the password was not sent";
    // With no listener the caller gets the code of a refused connection, not that of a refused
    // account.
    return plat::err::kWsaConnRefused;
  } else {
    *why = "who holds " + where + " on this machine cannot be told (" + std::to_string(owner.owner_rc) +
           "): the password was not sent";
    if (may_warn(where + " ?")) LOG_WARN("%s", why->c_str());
  }
  return plat::err::kWsaAccess;
}

}  // namespace

const char* default_db_server_account(DbServerKind kind) {
  return kind == DbServerKind::kSqlServer ? "mssql" : "mysql";
}

bool trusted_db_server_uid(DbServerKind kind, uint32_t uid, const std::string& accounts) {
  if (uid == 0 || uid == plat::current_user_id()) return true;
  uint32_t usual = 0;
  // The lookup fails on a machine without this account, and then only the names in accounts are
  // left to match.
  if (plat::account_uid(default_db_server_account(kind), &usual) == 0 && usual == uid) return true;
  return named_in(uid, accounts);
}

int32_t resolve_db_host(const std::string& host, std::string* addr, std::string* why) {
  bool local = false;
  // A numeric address (IPv6 ones included, bracketed or not) is taken as
  // it is.
  const std::string bare =
      host.size() > 2 && host.front() == '[' && host.back() == ']' ? host.substr(1, host.size() - 2) : host;
  // Only kCrtBadArgument means that the text is not a numeric address. The value of local is not
  // used here: judge makes that distinction later.
  if (plat::address_on_this_machine(bare, &local) != plat::err::kCrtBadArgument) {
    *addr = bare;
    return 0;
  }
  char found[40] = {0};
  plat::ResolveError err;
  const int rc = plat::resolve_ipv4(host.c_str(), found, &err);
  if (rc != 0) {
    *why = "cannot resolve " + host + ": " + err.text;
    return rc;
  }
  *addr = found;
  return 0;
}

int32_t check_db_server(DbServerKind kind, const std::string& host, uint16_t port, std::string* addr,
                        std::string* why, bool checked_again) {
  const int32_t rc = resolve_db_host(host, addr, why);
  if (rc != 0) return rc;
  // The lookup uses the resolved address, not host, so it concerns the very address the caller is
  // given to connect to.
  const plat::ListenerOwner owner = plat::listener_owner_at(*addr, port);
  // Nothing listens: the connection fails, or is checked once made.
  if (checked_again && !owner.owner_known && owner.owner_rc == plat::err::kFileNotFound) return 0;
  return judge(kind, owner, why);
}

int32_t check_db_connection(DbServerKind kind, int sock, std::string* why) {
  return judge(kind, plat::connected_listener_owner(sock), why);
}

}  // namespace vantorel
