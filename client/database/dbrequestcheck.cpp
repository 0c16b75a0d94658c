#include "client/database/dbrequestcheck.h"

#include "client/database/mysqltool.h"

namespace vantorel {
namespace {

bool host_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == ':' || c == '[' || c == ']' || c == '-';
}

}  // namespace

bool db_host_valid(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!host_char(c)) return false;
  }
  return true;
}

bool db_text_valid(const std::string& text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || c == '\'' || c == '"' || c == '`') return false;
  }
  return true;
}

bool db_backup_path_valid(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return db_text_valid(path) && check_dump_dir(p) == 0;
}

int32_t check_db_request_fields(const DbPContext& ctx, std::string* field) {
  struct Text {
    const char* name;
    const std::string& value;
  };
  if (!ctx.host.empty() && !db_host_valid(ctx.host)) {
    *field = "host";
    return kDbParamError;
  }
  const Text texts[] = {{"instance", ctx.instance}, {"user", ctx.user},         {"password", ctx.password},
                        {"rpcUserName", ctx.rpc_user}, {"rpcPassword", ctx.rpc_password}, {"rpcPath", ctx.rpc_path}};
  for (const Text& t : texts) {
    if (!db_text_valid(t.value)) {
      *field = t.name;
      return kDbParamError;
    }
  }
  if (!ctx.local_map_path.empty() && !db_backup_path_valid(ctx.local_map_path)) {
    *field = "localMapPath";
    return kDbParamError;
  }
  for (const std::string& name : ctx.databases) {
    if (name.empty() || !db_text_valid(name)) {
      *field = "databases";
      return kDbParamError;
    }
  }
  return 0;
}

}  // namespace vantorel
