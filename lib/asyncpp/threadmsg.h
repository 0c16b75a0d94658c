// ThreadMsg: the unit of every inbox and ring. A message owns its payload and
// its context as its two kind bytes say, and releases them when it is
// destroyed or overwritten; moving a message moves that ownership. Nothing may
// depend on the size of this record.
//
// Integers that travel in the pointer fields go through the helpers below
// (never a cast at the call site), so that no value is sign-extended on the
// way: a 32-bit word in ctx, a 64-bit value split over ctx (low half) and
// ctx_extra (high half), and a result code in data.
#pragma once
#include <cstdint>

namespace asyncpp {
class MsgContext;
}

// Ownership kinds of ThreadMsg::data_kind and ThreadMsg::ctx_kind.
enum : uint8_t {
  MSG_OWN_NONE = 0,
  MSG_OWN_FREE = 1,         // released with free()
  MSG_OWN_DELETE_ARRAY = 2, // released with delete[]
  MSG_OWN_VIRTUAL = 3,      // ctx only: asyncpp::MsgContext virtual delete
};

constexpr uint16_t kNoAddress = 0xFFFF;

struct ThreadMsg {
  void* ctx = nullptr;
  int32_t ctx_extra = 0;
  uint32_t type = 0;
  int32_t data_len = 0;
  uint8_t* data = nullptr;
  uint8_t data_kind = MSG_OWN_NONE;
  uint8_t ctx_kind = MSG_OWN_NONE;
  uint16_t from_thread = kNoAddress;
  uint16_t to_thread = kNoAddress;
  uint16_t from_group = kNoAddress;
  uint16_t to_group = kNoAddress;

  ThreadMsg() = default;
  ~ThreadMsg() { release(); }
  ThreadMsg(const ThreadMsg&) = delete;
  ThreadMsg& operator=(const ThreadMsg&) = delete;
  ThreadMsg(ThreadMsg&& src) noexcept { *this = static_cast<ThreadMsg&&>(src); }
  // Releases what this message still owns, takes every field of src and
  // leaves src owning nothing (its kinds, type and addresses stay).
  ThreadMsg& operator=(ThreadMsg&& src) noexcept;

  // Releases data and ctx by their kinds and leaves both pointers null.
  void release();
};

// A 32-bit word carried in ctx.
inline void* ctx_from_word(uint32_t v) { return reinterpret_cast<void*>(static_cast<uintptr_t>(v)); }
inline uint32_t word_from_ctx(const void* p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

// A 64-bit value split over ctx (low half) and ctx_extra (high half).
inline void msg_set_u64(ThreadMsg& msg, uint64_t v) {
  msg.ctx = ctx_from_word(static_cast<uint32_t>(v));
  msg.ctx_extra = static_cast<int32_t>(static_cast<uint32_t>(v >> 32));
}
inline uint64_t msg_get_u64(const ThreadMsg& msg) {
  return static_cast<uint64_t>(word_from_ctx(msg.ctx)) |
         (static_cast<uint64_t>(static_cast<uint32_t>(msg.ctx_extra)) << 32);
}
// ctx_extra as the unsigned word it carries (a request id, a tag).
inline uint32_t msg_extra_word(const ThreadMsg& msg) { return static_cast<uint32_t>(msg.ctx_extra); }

// A result code carried in data (data_kind 0, data_len 0).
inline uint8_t* data_from_code(int32_t code) {
  return reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(static_cast<uint32_t>(code)));
}
inline int32_t code_from_data(const void* p) {
  return static_cast<int32_t>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}
inline int32_t msg_result(const ThreadMsg& msg) { return code_from_data(msg.data); }

// Destruction and move under the names the rest of the system knows them by.
inline void asyncpp_thread_msg_dtor(ThreadMsg& msg) { msg.release(); }
inline void asyncpp_thread_msg_assign(ThreadMsg& dst, ThreadMsg& src) { dst = static_cast<ThreadMsg&&>(src); }
