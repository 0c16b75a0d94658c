/*
 * Pins the numbers that failed file, socket and resolver calls turn into, and the message text a
 * number gives back. Files and sockets have separate tables, so one errno can yield two codes:
 * EINVAL is 87 from the first and 10022 from the second. The text lookup runs the other way, from
 * code to message.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <netdb.h>

#include "lib/platform/plat_errors.h"

namespace {

TEST(ErrorTable, FileErrnoBecomesTheWindowsCode) {
  const struct {
    int err;
    int code;
  } cases[] = {{0, 0},          {ENOENT, 2},        {ENOTDIR, 3},   {EACCES, 5},   {EPERM, 5},
               {EBUSY, 32},     {ENOSPC, 112},      {EDQUOT, 112},  {EEXIST, 183}, {ENOTEMPTY, 145},
               {EINVAL, 87},    {ENAMETOOLONG, 206}, {ENOMEM, 8},   {EMFILE, 4}};
  for (const auto& c : cases) EXPECT_EQ(plat::map_errno(c.err), c.code) << c.err;
}

TEST(ErrorTable, SocketErrnoBecomesTheWinsockCode) {
  const struct {
    int err;
    int code;
  } cases[] = {{EAGAIN, 10035},       {EINPROGRESS, 10035}, {ECONNABORTED, 10053}, {ECONNRESET, 10054},
               {EPIPE, 10054},        {ETIMEDOUT, 10060},   {ECONNREFUSED, 10061}, {EADDRINUSE, 10048},
               {EHOSTUNREACH, 10065}, {ENETUNREACH, 10051}, {EINVAL, 10022},       {EMFILE, 10024}};
  for (const auto& c : cases) EXPECT_EQ(plat::map_socket_errno(c.err), c.code) << c.err;
}

TEST(ErrorTable, ResolverErrorsAndUnmappedValues) {
  EXPECT_EQ(plat::map_gai_error(0, 0), 0);
  EXPECT_EQ(plat::map_gai_error(EAI_NONAME, 0), 11001);
  EXPECT_EQ(plat::map_gai_error(EAI_AGAIN, 0), 11002);
  EXPECT_EQ(plat::map_gai_error(EAI_FAIL, 0), 11003);
  // EAI_SYSTEM defers to the errno in the second argument, which gets its socket code.
  EXPECT_EQ(plat::map_gai_error(EAI_SYSTEM, ECONNREFUSED), 10061);
  // No errno value leaves the layer raw: unknown ones carry the customer bit.
  EXPECT_EQ(plat::map_errno(ENOTBLK), 0x20000000 | ENOTBLK);
  EXPECT_EQ(plat::map_socket_errno(ENOTBLK), 0x20000000 | ENOTBLK);
}

}  // namespace

namespace {

TEST(ErrorText, CodesReadAsTheSystemsMessage) {
  EXPECT_EQ(plat::error_text(0), "");
  EXPECT_EQ(plat::error_text(2), "No such file or directory");
  EXPECT_EQ(plat::error_text(5), "Permission denied");  // EACCES, not EPERM
  EXPECT_EQ(plat::error_text(10061), "Connection refused");
  // The marker bit does not hide the errno below it: the text is still that of ENOTBLK.
  EXPECT_EQ(plat::error_text(plat::kUnmappedBit | ENOTBLK), "Block device required");
  // A code the table cannot produce has no message.
  EXPECT_EQ(plat::error_text(424242), "");
}

}  // namespace
