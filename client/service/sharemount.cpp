/*
 * Gives the scheduler the object that makes a dump share reachable, and the path test that tells
 * such a share from a local directory. An atomic pointer holds an installed mounter. While it is
 * null, the built-in one answers with the code and text of mountremotepath.
 */
#include "client/service/sharemount.h"

#include <atomic>

#include "client/database/mountpath.h"

namespace vantorel {

namespace {

class BuiltinShareMounter : public ShareMounter {
 public:
  // The password parameter has no name because this mounter does not use it. *local_dir is written
  // only on code 0, so on an error the caller's string keeps its old content.
  DbResult mount(const std::string& share, const std::string& user, const std::string&,
                 std::string* local_dir) override {
    DbResult r = mountremotepath(share, user);
    if (r.code == 0) *local_dir = share;
    return r;
  }
};

BuiltinShareMounter builtin_mounter;
std::atomic<ShareMounter*> installed_mounter{nullptr};

}  // namespace

// The acquire load pairs with the release store in set_share_mounter, so a mounter built before it
// was installed is seen complete.
ShareMounter& share_mounter() {
  ShareMounter* m = installed_mounter.load(std::memory_order_acquire);
  return m != nullptr ? *m : builtin_mounter;
}

void set_share_mounter(ShareMounter* mounter) { installed_mounter.store(mounter, std::memory_order_release); }

bool is_network_path(const std::string& path) {
  if (path.size() < 3) return false;
  // Either slash counts in either place, so "/\srv" passes; "///srv" does not, since a name must
  // start at the third character.
  const bool slashes = (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\');
  return slashes && path[2] != '/' && path[2] != '\\';
}

const char* masked_secret(const std::string& secret) { return secret.empty() ? "" : "******"; }

}  // namespace vantorel
