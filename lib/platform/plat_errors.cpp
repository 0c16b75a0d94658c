/*
 * Translates errno and getaddrinfo results into Windows and Winsock codes, and codes back into
 * text. File and socket callers share one table and differ in the column they read. An errno
 * without a row is passed on with kUnmappedBit set, so its number is not lost and error_text can
 * still describe it. The way back is ambiguous, because several errno values share a code;
 * kPreferredErrno settles the cases listed there before the table is searched.
 */
#include "lib/platform/plat_errors.h"

#include "lib/platform/plat_errcodes.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

namespace plat {
namespace {

struct ErrnoRow {
  int err;
  int file_code;    // Windows system error code
  // The fallback lets a row whose only code is a Winsock one, such as ENOTSOCK, keep it in
  // file_code for both kinds of caller.
  int socket_code;  // Winsock code; 0 = same as file_code
};

// One row per errno the system can meet. Socket calls prefer the Winsock
// column, file calls the Windows column.
const ErrnoRow kErrnoTable[] = {
    {EPERM, err::kAccessDenied, err::kWsaAccess},
    {ENOENT, err::kFileNotFound, 0},
    {ESRCH, err::kFileNotFound, 0},
    {EINTR, err::kCancelled, err::kWsaInterrupted},
    {EIO, err::kIoDevice, 0},
    {ENXIO, err::kFileNotFound, 0},
    {E2BIG, err::kInvalidParameter, err::kWsaInvalid},
    {ENOEXEC, err::kBadExeFormat, 0},
    {EBADF, err::kInvalidHandle, err::kWsaBadHandle},
    {ECHILD, err::kWaitNoChildren, 0},
    {EAGAIN, err::kWsaWouldBlock, err::kWsaWouldBlock},
    {ENOMEM, err::kNotEnoughMemory, err::kWsaNoBuffers},
    {EACCES, err::kAccessDenied, err::kWsaAccess},
    {EFAULT, err::kNoaccess, err::kWsaFault},
    {EBUSY, err::kSharingViolation, 0},
    {EEXIST, err::kAlreadyExists, 0},
    {EXDEV, err::kNotSameDevice, 0},
    {ENODEV, err::kInvalidDrive, 0},
    {ENOTDIR, err::kPathNotFound, 0},
    {EISDIR, err::kAccessDenied, 0},
    {EINVAL, err::kInvalidParameter, err::kWsaInvalid},
    {ENFILE, err::kTooManyOpenFiles, err::kWsaTooManySockets},
    {EMFILE, err::kTooManyOpenFiles, err::kWsaTooManySockets},
    {ETXTBSY, err::kSharingViolation, 0},
    {EFBIG, err::kFileTooLarge, 0},
    {ENOSPC, err::kDiskFull, 0},
    {ESPIPE, err::kNegativeSeek, 0},
    {EROFS, err::kWriteProtect, 0},
    {EMLINK, err::kTooManyLinks, 0},
    {EPIPE, err::kBrokenPipe, err::kWsaConnReset},
    {ERANGE, err::kInvalidParameter, 0},
    {EDEADLK, err::kLockViolation, 0},
    {ENAMETOOLONG, err::kFilenameExcedRange, err::kWsaNameTooLong},
    {ENOSYS, err::kNotSupported, 0},
    {ENOTEMPTY, err::kDirNotEmpty, err::kWsaNotEmpty},
    {ELOOP, err::kCantResolveFilename, err::kWsaLoop},
    {ENOTSOCK, err::kWsaNotSocket, 0},
    {EDESTADDRREQ, err::kWsaDestAddressRequired, 0},
    {EMSGSIZE, err::kWsaMessageSize, 0},
    {EPROTOTYPE, err::kWsaProtocolType, 0},
    {ENOPROTOOPT, err::kWsaNoProtocolOption, 0},
    {EPROTONOSUPPORT, err::kWsaProtocolNotSupported, 0},
    {EOPNOTSUPP, err::kNotSupported, err::kWsaOperationNotSupported},
    {EAFNOSUPPORT, err::kWsaAddressFamilyNotSupported, 0},
    {EADDRINUSE, err::kWsaAddressInUse, 0},
    {EADDRNOTAVAIL, err::kWsaAddressNotAvailable, 0},
    {ENETDOWN, err::kWsaNetDown, 0},
    {ENETUNREACH, err::kWsaNetUnreachable, 0},
    {ENETRESET, err::kWsaNetReset, 0},
    {ECONNABORTED, err::kWsaConnAborted, 0},
    {ECONNRESET, err::kWsaConnReset, 0},
    {ENOBUFS, err::kWsaNoBuffers, 0},
    {EISCONN, err::kWsaIsConnected, 0},
    {ENOTCONN, err::kWsaNotConnected, 0},
    {ESHUTDOWN, err::kWsaShutdown, 0},
    {ETIMEDOUT, err::kWsaTimedOut, 0},
    {ECONNREFUSED, err::kWsaConnRefused, 0},
    {EHOSTDOWN, err::kWsaHostDown, 0},
    {EHOSTUNREACH, err::kWsaHostUnreachable, 0},
    {EALREADY, err::kWsaAlready, 0},
    {EINPROGRESS, err::kWsaWouldBlock, 0},
    {EDQUOT, err::kDiskFull, 0},
    {ECANCELED, err::kOperationAborted, 0},
    {EOVERFLOW, err::kArithmeticOverflow, 0},
    {EILSEQ, err::kNoUnicodeTranslation, 0},
    {ENODATA, err::kFileNotFound, 0},
};

// Compares numbers, not names: EWOULDBLOCK has no row of its own because on Linux it equals
// EAGAIN.
const ErrnoRow* find_row(int err) {
  for (const ErrnoRow& row : kErrnoTable) {
    if (row.err == err) return &row;
  }
  return nullptr;
}

// Codes that several errno values share read best as this one.
const struct {
  // Searched before kErrnoTable, where the first match would win: kWsaConnReset would come back as
  // EPIPE and kInvalidParameter as E2BIG.
  int code;
  int err;
} kPreferredErrno[] = {
    {err::kAccessDenied, EACCES},   {err::kInvalidParameter, EINVAL}, {err::kTooManyOpenFiles, EMFILE},
    {err::kSharingViolation, EBUSY}, {err::kDiskFull, ENOSPC},         {err::kWsaWouldBlock, EWOULDBLOCK},
    {err::kWsaConnReset, ECONNRESET}, {err::kNotSupported, ENOSYS}};

// Gives 0 when no errno stands behind the code, as for kWsaHostNotFound. The caller must exclude
// code 0 itself, since it would match the first row whose socket_code is 0.
int errno_for_code(int code) {
  if ((code & kUnmappedBit) != 0) return code & ~kUnmappedBit;
  for (const auto& p : kPreferredErrno) {
    if (p.code == code) return p.err;
  }
  for (const ErrnoRow& row : kErrnoTable) {
    // Row order matters for codes without a preference: kFileNotFound stands in the rows of
    // ENOENT, ESRCH, ENXIO and ENODATA, and reads as ENOENT because that row comes first.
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

// EPIPE gives 10054 here but 109 from map_errno; ENOENT has no Winsock code and gives 2 from both.
int map_socket_errno(int err) {
  if (err == 0) return 0;
  const ErrnoRow* row = find_row(err);
  if (!row) return kUnmappedBit | err;
  return row->socket_code ? row->socket_code : row->file_code;
}

// err matters only for EAI_SYSTEM, where the real cause is in errno; the caller has to pass the
// value errno had right after the lookup failed.
int map_gai_error(int gai, int err) {
  switch (gai) {
    case 0: return 0;
    case EAI_NONAME: return err::kWsaHostNotFound;
#ifdef EAI_NODATA
    case EAI_NODATA: return err::kWsaNoData;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return err::kWsaNoData;
#endif
    case EAI_AGAIN: return err::kWsaTryAgain;
    case EAI_FAIL: return err::kWsaNoRecovery;
    case EAI_MEMORY: return err::kNotEnoughMemory;
    case EAI_FAMILY: return err::kWsaAddressFamilyNotSupported;
    case EAI_SOCKTYPE: return err::kWsaSocketTypeNotSupported;
    case EAI_SERVICE: return err::kWsaTypeNotFound;
    case EAI_BADFLAGS: return err::kWsaInvalid;
    case EAI_SYSTEM: return map_socket_errno(err);
    // The EAI_ constants are negative in glibc, and OR-ing a negative number would set the high
    // bits as well, so the magnitude is used.
    default: return kUnmappedBit | (gai < 0 ? -gai : gai);
  }
}

// Both read errno as it stands, so call them directly after the failed call, before anything else
// can change it.
int last_error() { return map_errno(errno); }
int last_socket_error() { return map_socket_errno(errno); }

std::string error_text(int code) {
  if (code == 0) return std::string();
  const int err = errno_for_code(code);
  // An empty result means there is no system text for this code, so a message should carry the
  // number too.
  if (err == 0) return std::string();
  const char* text = strerrordesc_np(err);  // locale-free and thread-safe, unlike strerror
  return text ? std::string(text) : std::string();
}

}  // namespace plat
