// LocalCtrlParams: the path and the query and form parameters of one request
// of the local control port, and the getters the commands read them with.
// The target and the form body are copied out of the connection's receive
// buffer before they are cut up in place, so a pipelined request behind this
// one is never touched. Parameters are found by the x33 hash of their name;
// when a name repeats, the first value counts (query before body).
//
// A decoded text value that holds a NUL byte is refused: the getter answers
// empty and nul_seen() turns true, and the dispatcher answers the request as
// a parameter error. Used on the local control thread only.
#pragma once
#include <cstdint>
#include <string>

#include "lib/common/httprequest.h"

namespace vantorel {

// The largest task id the catalogue hands out (the console keeps ids in 32
// signed bits).
constexpr int64_t kTaskIdMax = 0x7FFFFFFF;

class LocalCtrlParams {
 public:
  LocalCtrlParams() = default;
  LocalCtrlParams(const LocalCtrlParams&) = delete;
  LocalCtrlParams& operator=(const LocalCtrlParams&) = delete;

  void clear();
  // Splits a request target (origin or absolute form); 0, or kCrtProtocol
  // when an absolute target has no path.
  int parse_target(const char* target, uint32_t len);
  // Adds the pairs of a form-urlencoded body behind the query's.
  void parse_form(const char* body, uint32_t len);

  // The path without its leading '/' and without the query.
  const char* path() const { return target_.path != nullptr ? target_.path : ""; }
  int32_t path_hash() const { return target_.path_hash; }

  // Decimal value (leading blanks, '-' before a digit); 0 when absent or
  // empty. A value beyond the type's range reads as its largest or smallest.
  int32_t get_param_int(const char* name) const;
  int64_t get_param_int64(const char* name) const;
  // A task id: 0 with *id, which is 0 when the parameter is absent or empty;
  // 100 when the value is anything but decimal digits of a number up to
  // kTaskIdMax (no sign, no wrap-around).
  int32_t get_task_id(const char* name, int32_t* id) const;
  // An unsigned number up to max: 0 with *value (0 when the parameter is
  // absent or empty); 100 when the value is anything but decimal digits of a
  // number up to max (no sign, no wrap-around).
  int32_t get_param_uint(const char* name, uint64_t max, uint64_t* value) const;
  // URL-decoded copy ("%HH" -> byte, '+' -> space); empty when absent.
  std::string get_param_string(const char* name);
  std::string get_param_decoded(int32_t name_hash);
  // The value as it came, not decoded; empty when absent.
  std::string get_param_raw(int32_t name_hash) const;
  // True when the value begins with '1' or 't'.
  bool get_param_bool(int32_t name_hash) const;
  // The raw value of "notifyMailBox"; false when the request has no such name.
  bool find_param_notify_mailbox(std::string* raw) const;

  bool nul_seen() const { return nul_seen_; }
  size_t count() const { return target_.params.size(); }

 private:
  const HttpParam* find(int32_t name_hash) const { return target_.find(name_hash); }

  std::string target_buf_;
  std::string body_buf_;
  HttpTarget target_;
  bool nul_seen_ = false;
};

// The x33 key of a parameter or route name.
int32_t param_hash(const char* name);

}  // namespace vantorel
