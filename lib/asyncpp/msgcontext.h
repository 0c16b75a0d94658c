// Base class of every message context (the classes named ...Ctx / ...MsgCtx).
// A context is created by the sender with new and travels with ctx_kind 3; the
// receiver's message slot deletes it through this virtual destructor. Store
// the base pointer (static_cast<asyncpp::MsgContext*>) in ThreadMsg::ctx.
#pragma once

namespace asyncpp {

class MsgContext {
 public:
  MsgContext() = default;
  virtual ~MsgContext() = default;
  MsgContext(const MsgContext&) = default;
  MsgContext& operator=(const MsgContext&) = default;
};

}  // namespace asyncpp
