#include "lib/platform/plat_errors.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace plat {
namespace {

struct ErrnoRow {
  int err;
  int file_code;    // Windows system error code
  int socket_code;  // Winsock code; 0 = same as file_code
};

// One row per errno the system can meet. Socket calls prefer the Winsock
// column, file calls the Windows column.
const ErrnoRow kErrnoTable[] = {
    {EPERM, 5, 10013},          {ENOENT, 2, 0},            {ESRCH, 2, 0},
    {EINTR, 1223, 10004},       {EIO, 1117, 0},            {ENXIO, 2, 0},
    {E2BIG, 87, 10022},         {ENOEXEC, 193, 0},         {EBADF, 6, 10009},
    {ECHILD, 128, 0},           {EAGAIN, 10035, 10035},    {ENOMEM, 8, 10055},
    {EACCES, 5, 10013},         {EFAULT, 998, 10014},      {EBUSY, 32, 0},
    {EEXIST, 183, 0},           {EXDEV, 17, 0},            {ENODEV, 15, 0},
    {ENOTDIR, 3, 0},            {EISDIR, 5, 0},            {EINVAL, 87, 10022},
    {ENFILE, 4, 10024},         {EMFILE, 4, 10024},        {ETXTBSY, 32, 0},
    {EFBIG, 223, 0},            {ENOSPC, 112, 0},          {ESPIPE, 131, 0},
    {EROFS, 19, 0},             {EMLINK, 1142, 0},         {EPIPE, 109, 10054},
    {ERANGE, 87, 0},            {EDEADLK, 33, 0},          {ENAMETOOLONG, 206, 10063},
    {ENOSYS, 50, 0},            {ENOTEMPTY, 145, 10066},   {ELOOP, 1921, 10062},
    {ENOTSOCK, 10038, 0},       {EDESTADDRREQ, 10039, 0},  {EMSGSIZE, 10040, 0},
    {EPROTOTYPE, 10041, 0},     {ENOPROTOOPT, 10042, 0},   {EPROTONOSUPPORT, 10043, 0},
    {EOPNOTSUPP, 50, 10045},    {EAFNOSUPPORT, 10047, 0},  {EADDRINUSE, 10048, 0},
    {EADDRNOTAVAIL, 10049, 0},  {ENETDOWN, 10050, 0},      {ENETUNREACH, 10051, 0},
    {ENETRESET, 10052, 0},      {ECONNABORTED, 10053, 0},  {ECONNRESET, 10054, 0},
    {ENOBUFS, 10055, 0},        {EISCONN, 10056, 0},       {ENOTCONN, 10057, 0},
    {ESHUTDOWN, 10058, 0},      {ETIMEDOUT, 10060, 0},     {ECONNREFUSED, 10061, 0},
    {EHOSTDOWN, 10064, 0},      {EHOSTUNREACH, 10065, 0},  {EALREADY, 10037, 0},
    {EINPROGRESS, 10035, 0},    {EDQUOT, 112, 0},          {ECANCELED, 995, 0},
    {EOVERFLOW, 534, 0},        {EILSEQ, 1113, 0},         {ENODATA, 2, 0},
};

const ErrnoRow* find_row(int err) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.err == err) return &row;
  }
  return nullptr;
}

// Codes that several errno values share read best as this one.
const struct {
  int code;
  int err;
} kPreferredErrno[] = {{5, EACCES}, {87, EINVAL}, {4, EMFILE}, {32, EBUSY},
                       {112, ENOSPC}, {10035, EWOULDBLOCK}, {10054, ECONNRESET}, {50, ENOSYS}};

int errno_for_code(int code) {
  if ((code & kUnmappedBit) != 0) return code & ~kUnmappedBit;
  for (const auto& p : kPreferredErrno) {
    if (p.code == code) return p.err;
  }
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.file_code == code || row.socket_code == code) return row.err;
  }
  return 0;
}

}  // namespace

int map_errno(int err) {
  if (err == 0) return 0;
  const ErrnoRow* row = find_row(err);
  return row ? row->file_code : (kUnmappedBit | err);
}

int map_socket_errno(int err) {
  if (err == 0) return 0;
  const ErrnoRow* row = find_row(err);
  if (!row) return kUnmappedBit | err;
  return row->socket_code ? row->socket_code : row->file_code;
}

int map_gai_error(int gai, int err) {
  switch (gai) {
    case 0: return 0;
    case EAI_NONAME: return 11001;
#ifdef EAI_NODATA
    case EAI_NODATA: return 11004;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return 11004;
#endif
    case EAI_AGAIN: return 11002;
    case EAI_FAIL: return 11003;
    case EAI_MEMORY: return 8;
    case EAI_FAMILY: return 10047;
    case EAI_SOCKTYPE: return 10044;
    case EAI_SERVICE: return 10109;
    case EAI_BADFLAGS: return 10022;
    case EAI_SYSTEM: return map_socket_errno(err);
    default: return kUnmappedBit | (gai < 0 ? -gai : gai);
  }
}

int last_error() { return map_errno(errno); }
int last_socket_error() { return map_socket_errno(errno); }

std::string error_text(int code) {
  if (code == 0) return std::string();
  const int err = errno_for_code(code);
  if (err == 0) return std::string();
  const char* text = strerrordesc_np(err);  // locale-free and thread-safe, unlike strerror
  return text ? std::string(text) : std::string();
}

}  // namespace plat
