/*
 * Pins down the helpers that check session values before they are logged or used: a token mask, a
 * filter for peer text, a clamp for the keepalive expiry and a path check for remote restores. The
 * tests share no state, and the last two walk tables of cases.
 */
#include "client/service/ctrlsessioncheck.h"

#include <gtest/gtest.h>

namespace vantorel {
namespace {

TEST(CtrlSessionCheck, MaskShowsFourCharactersAndTheLength) {
  EXPECT_EQ(mask_token("tok-5f3a9c71"), "tok-...(12)");
  EXPECT_EQ(mask_token("ab"), "ab...(2)");
  // The length counts bytes, and within the four shown, control bytes, spaces and bytes above
  // ASCII each become '?'.
  EXPECT_EQ(mask_token(std::string("\x01z \xff" "secret", 10)), "?z??...(10)");
  EXPECT_EQ(mask_token(""), "...(0)");
}

TEST(CtrlSessionCheck, PeerTextCannotForgeLogLines) {
  EXPECT_EQ(peer_text("no resource"), "no resource");
  // The explicit 16 keeps the embedded NUL and the DEL after it; unlike in the mask, spaces
  // survive.
  EXPECT_EQ(peer_text(std::string("a\n2026 FATAL x\0\x7f", 16)), "a?2026 FATAL x??");
  EXPECT_EQ(peer_text(std::string(2000, 'x')).size(), 512u);
}

TEST(CtrlSessionCheck, ExpiryIsHeldToItsRange) {
  struct Case {
    int32_t in;
    uint32_t out;
    bool clamped;
  };
  const Case cases[] = {{3, 3, false},     {1, 1, false},       {3600, 3600, false}, {0, 1, true},
                        {-5, 1, true},     {INT32_MIN, 1, true}, {3601, 3600, true},  {INT32_MAX, 3600, true}};
  for (const Case& c : cases) {
    // Starts as the opposite of the expected flag, so a call that leaves it unwritten fails, even
    // for in-range values.
    bool clamped = !c.clamped;
    EXPECT_EQ(clamp_keepalive_expiry(c.in, &clamped), c.out) << c.in;
    EXPECT_EQ(clamped, c.clamped) << c.in;
  }
}

TEST(CtrlSessionCheck, RemoteRestorePathsMustBeSafe) {
  struct Case {
    std::string dest;
    std::vector<std::string> targets;
    bool ok;
  };
  // ".." is refused only as a whole component, with '\\' also separating, so "..hidden" and "b..c"
  // pass. An empty target list passes, an empty target does not.
  const Case cases[] = {
      {"/srv/restore", {"/home/a/file.txt", "/home/a/目录"}, true},
      {"/srv/restore", {}, true},
      {"/srv/..hidden/x", {"/a/b..c"}, true},
      {"", {"/a"}, false},
      {"srv/restore", {"/a"}, false},
      {"/", {"/a"}, false},
      {"//", {"/a"}, false},
      {"/srv/../etc", {"/a"}, false},
      {"/srv\\..\\etc", {"/a"}, false},
      {"/srv/..", {"/a"}, false},
      {std::string("/srv\0/x", 7), {"/a"}, false},
      {"/srv/x", {"/a/../../etc/passwd"}, false},
      {"/srv/x", {".."}, false},
      {"/srv/x", {""}, false},
      {"/srv/x", {"/a\nb"}, false},
      {"/srv/x", {std::string("/a\0b", 4)}, false},
      {"/srv/x", {"/a/\xff\xfe"}, false},
      {"/srv/x", {"/a/\xc0\xaf"}, false},  // overlong '/'
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(remote_restore_paths_ok(c.dest, c.targets, &why), c.ok) << testing::PrintToString(c.dest);
    EXPECT_EQ(why.empty(), c.ok);
  }
}

}  // namespace
}  // namespace vantorel
