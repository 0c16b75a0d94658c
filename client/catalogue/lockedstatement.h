// A prepared statement shared by every thread that calls a store, with the
// spin lock that makes its cursor state single-user. StatementUse holds the
// lock from the first bind to the reset, and resets and clears the bindings
// on every way out of a scope.
#pragma once
#include "client/catalogue/sqlitedb.h"
#include "lib/common/spinlock.h"

namespace vantorel::taskstore {

struct LockedStatement {
  Statement stmt;
  SpinLock lock;
};

class StatementUse {
 public:
  explicit StatementUse(LockedStatement* ls) : ls_(ls) {
    if (ls_ != nullptr) ls_->lock.lock();
  }
  ~StatementUse() {
    if (ls_ == nullptr) return;
    if (!reset_) ls_->stmt.reset();
    ls_->stmt.clear_bindings();
    ls_->lock.unlock();
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  // False when the statement could not be prepared.
  bool ok() const { return ls_ != nullptr && ls_->stmt.valid(); }
  Statement& operator*() { return ls_->stmt; }
  Statement* operator->() { return &ls_->stmt; }
  // Resets now (the lock stays held until the end of the scope).
  int reset() {
    reset_ = true;
    return ls_->stmt.reset();
  }

 private:
  LockedStatement* ls_;
  bool reset_ = false;
};

}  // namespace vantorel::taskstore
