/*
 * Carries out the ownership rules of a message: release frees by kind, and move assignment
 * releases the target before taking over.
 */
#include "lib/asyncpp/threadmsg.h"

#include <cstdlib>

#include "lib/asyncpp/msgcontext.h"

void ThreadMsg::release() {
  if (data != nullptr) {
    if (data_kind == MSG_OWN_FREE) free(data);
    else if (data_kind == MSG_OWN_DELETE_ARRAY) delete[] data;
  }
  if (ctx != nullptr) {
    if (ctx_kind == MSG_OWN_FREE) free(ctx);
    else if (ctx_kind == MSG_OWN_DELETE_ARRAY) delete[] static_cast<uint8_t*>(ctx);
    else if (ctx_kind == MSG_OWN_VIRTUAL) delete static_cast<asyncpp::MsgContext*>(ctx);
  }
  // Under kind 0 a pointer may carry a plain integer, which is cleared without being freed.
  data = nullptr;
  ctx = nullptr;
}

ThreadMsg& ThreadMsg::operator=(ThreadMsg&& src) noexcept {
  // Without this check a self-move would release its own payload.
  if (this == &src) return *this;
  release();
  ctx = src.ctx;
  ctx_extra = src.ctx_extra;
  type = src.type;
  data_len = src.data_len;
  data = src.data;
  data_kind = src.data_kind;
  ctx_kind = src.ctx_kind;
  from_thread = src.from_thread;
  to_thread = src.to_thread;
  from_group = src.from_group;
  to_group = src.to_group;
  // Null pointers make the source's later release do nothing, although its kinds stay set.
  src.ctx = nullptr;
  src.data = nullptr;
  src.ctx_extra = 0;
  src.data_len = 0;
  return *this;
}
