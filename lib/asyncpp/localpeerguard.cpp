/*
 * Decides after a connect whether data may go to the peer, from the platform's report on who owns
 * the listening socket. check turns that report into 0 or an access error, and may_warn keeps a
 * small table of recent warnings so that retries do not repeat a line.
 */
#include "lib/asyncpp/localpeerguard.h"

#include "lib/common/logger.h"
#include "lib/common/processclock.h"
#include "lib/platform/plat_errcodes.h"
#include "lib/platform/plat_peeruser.h"

namespace asyncpp {

int LocalPeerGuard::check(int sock) {
  const plat::ListenerOwner owner = plat::connected_listener_owner(sock);
  if (!owner.on_this_machine) return 0;
  if (owner.owner_known && (owner.uid == 0 || owner.uid == plat::current_user_id())) return 0;
  const std::string where = owner.addr + ":" + std::to_string(owner.port);
  const uint64_t now = now_mono_us.load(std::memory_order_relaxed);
  if (owner.owner_known) {
    // The uid is part of the key, so a new holder of the same port is named at once.
    if (may_warn(where + " " + std::to_string(owner.uid), now)) {
      LOG_WARN("%s is held by uid %u, neither root nor this service's account: nothing is sent there", where.c_str(),
               owner.uid);
    }
  } else if (may_warn(where + " ?", now)) {
    LOG_WARN("who holds %s on this machine cannot be told (%d): nothing is sent there", where.c_str(), owner.owner_rc);
  }
  return plat::err::kWsaAccess;
}

bool LocalPeerGuard::may_warn(const std::string& key, uint64_t now_us) {
  Warned* oldest = nullptr;
  for (Warned& w : warned_) {
    if (w.key == key) {
      if (now_us - w.at_us < kLocalPeerWarnEveryUs) return false;
      w.at_us = now_us;
      return true;
    }
    // Tracked during the scan, so that a full table can overwrite its least recently logged entry.
    if (oldest == nullptr || w.at_us < oldest->at_us) oldest = &w;
  }
  if (warned_.size() < kLocalPeerWarnKeys) {
    warned_.push_back(Warned{key, now_us});
  } else {
    *oldest = Warned{key, now_us};
  }
  return true;
}

}  // namespace asyncpp
