// The error advice of the task table: the rows of both builders, the
// numbers they read out of MySQL tool texts, the names they cut out, and
// markup in a path or a name that must not reach the console as markup.
#include <gtest/gtest.h>

#include <string>

#include "client/console/localctrltaskadvice.h"
#include "client/core/systeminfo.h"
#include "lib/platform/plat_errcodes.h"

namespace vantorel {
namespace {

// Runs the two advice builders over tables of error codes and MySQL tool texts, and compares the
// problem, solution, link address and link name they fill in. File task rows go through
// make_error_advice, whose wording also depends on the process-wide system_info.driver_type; this
// guard sets that value for one scope and puts the earlier one back, so no row leaks its setting
// into later tests. Database rows go through make_db_error_advice, which takes the tool's text
// plus a fallback code. Both return 0 when a row matches and -1 when none does.
class BlockStoreFlag {
 public:
  // The old value is loaded in the initialiser list, so before the body overwrites it.
  explicit BlockStoreFlag(uint8_t on) : saved_(system_info.driver_type.load()) { system_info.driver_type.store(on); }
  ~BlockStoreFlag() { system_info.driver_type.store(saved_); }

 private:
  uint8_t saved_;
};

TEST(TaskErrorAdviceTest, FileTaskRows) {
  struct Case {
    int32_t code;
    uint8_t block_store;
    std::string prob;
    std::string sol;
    bool contact;
  };
  const std::string path = "/data/a.txt";
  // The two kFileNotFound rows differ only in block_store, which adds the hint about the hybrid
  // backup directory. Rows about a file end in the path after <br/>; the stop and network rows
  // leave it out.
  const Case cases[] = {
      {plat::err::kFileNotFound, 0, "文件或目录不存在", "请检查要备份的文件或目录是否存在<br/>/data/a.txt", true},
      {plat::err::kFileNotFound, 1, "文件或目录不存在", "请检查要备份的文件或目录是否存在，请检查混合备份目录是否存在<br/>/data/a.txt", true},
      {plat::err::kRunStopped, 0, "任务中止", "请点击备份按钮重新开始任务", false},
      {plat::err::kAccessDenied, 0, "文件或目录拒绝访问", "请给泽瓦达程序用户授予相应的访问权限<br/>/data/a.txt", true},
      {plat::err::kSharingViolation, 0, "文件被其他程序占用", "请关闭占用该文件的程序再次尝试<br/>/data/a.txt", false},
      {plat::err::kPosixConnReset, 0, "与服务器的连接异常断开", "请检查网络连接是否正常、确认防火墙设置正确，或稍后重试", true},
      {plat::err::kWsaConnReset, 0, "与服务器的连接异常断开", "请检查网络连接是否正常、确认防火墙设置正确，或稍后重试", true},
      {plat::err::kWsaConnAborted, 0, "网络异常", "请检查安全软件设置，确保zervasrv程序能够正常连网", true},
  };
  for (const Case& c : cases) {
    // Lives for one pass of the loop; its destructor also runs when a failed ASSERT leaves the
    // test early.
    BlockStoreFlag flag(c.block_store);
    ErrorAdvice a;
    ASSERT_EQ(0, make_error_advice(c.code, path, &a)) << c.code;
    EXPECT_EQ(c.prob, a.prob) << c.code;
    EXPECT_EQ(c.sol, a.solsummary) << c.code;
    EXPECT_EQ(c.contact ? support_link : "", a.soladdr) << c.code;
    EXPECT_EQ(c.contact ? "联系客服" : "", a.solname) << c.code;
  }
  // One object goes through all the codes without a row, so a write by any of these calls would
  // show in prob.
  ErrorAdvice untouched;
  untouched.prob = "kept";
  for (int32_t code : {0, 7, 3, -1, 10060}) {
    EXPECT_EQ(-1, make_error_advice(code, path, &untouched)) << code;
  }
  EXPECT_EQ("kept", untouched.prob);
}

TEST(TaskErrorAdviceTest, MarkupInTheErrorTextStaysText) {
  ErrorAdvice a;
  // The builder's own <br/> stays markup, while < > " & and ' from the path become entities.
  ASSERT_EQ(0, make_error_advice(plat::err::kAccessDenied, "/d/<script>alert(\"x&y\")</script>'.txt", &a));
  EXPECT_EQ("请给泽瓦达程序用户授予相应的访问权限<br/>/d/&lt;script&gt;alert(&quot;x&amp;y&quot;)&lt;/script&gt;&#39;.txt",
            a.solsummary);
  ASSERT_EQ(0, make_db_error_advice("Got error: 1146: Table 'db.<img src=x onerror=y>' doesn't exist", 1, &a));
  EXPECT_EQ("表db.&lt;img src=x onerror=y&gt;不存在", a.prob);
}

TEST(TaskErrorAdviceTest, MysqlKeysAndNames) {
  struct Case {
    std::string text;
    int32_t code;
    // Empty means no row is expected: the loop then checks for -1 alone.
    std::string prob;
    std::string addr;  // the help page, "support" or empty
  };
  const std::string help = help_site;
  // With code 1, "Got error: 1045" looks up 1045; "Got error: 0" with code 4 looks up 4. A name
  // the text lacks leaves its place in the sentence empty.
  const Case cases[] = {
      // The number after "Got error" (any letter case) wins over the code.
      {"mysqldump: Got error: 1045: Access denied for user 'root'@'localhost' (using password: YES) when trying "
       "to connect",
       1, "用户&#39;root&#39;@&#39;localhost&#39;无法登录数据库", help + "/?page_id=911"},
      {"mysqldump: GOT ERROR: 1045: access denied for USER 'u'@'%' (using password: NO)", 1,
       "用户&#39;u&#39;@&#39;%&#39;无法登录数据库", help + "/?page_id=911"},
      // Got error 0, or none at all: the code is the key.
      {"mysqldump: Got error: 0: nothing", 4, "任务中止", ""},
      {"Can't connect to MySQL", 2003, "无法连接到", ""},
      {"Can't connect to MySQL server on 'db.local' (111)", 2003, "无法连接到db.local", ""},
      {"mysqldump: Got error: 1044: Access denied for user 'bk'@'%' to database 'shop' when using LOCK TABLES", 1,
       "用户&#39;bk&#39;@&#39;%&#39;需要数据库shop的锁表权限", help + "/?page_id=906"},
      {"Got error: 1044: Access denied for user 'bk'", 1, "用户需要数据库的锁表权限", help + "/?page_id=906"},
      {"mysqldump: Got error: 144: Table './db/t1' is marked as crashed", 1, "数据库表./db/t1已损坏",
       help + "/?page_id=898"},
      {"Got error: 1033: Incorrect information in file: './db/t2.frm'", 1, "数据库表结构损坏./db/t2.frm", ""},
      {"Error 83: 'x'@'h' HAS no select privilege", 83, "mysqldump错误，用户&#39;x&#39;@&#39;h&#39;可能缺少系统表select权限",
       help + "/?page_id=902"},
      {"Got error: 214: cannot dump view 'v1': VIEW 'v1' is invalid", 1, "无法备份视图v1", "support"},
      {"Got error:   -28 spaces before a sign", 9, "", ""},  // -28: no row
      {"Got error: 28: disk full", 9, "mysqldump错误，磁盘空间不足", ""},
      {"Got error: 193", 9, "mysqldump错误，磁盘空间不足", ""},
      {"Got error", 41, "mysql指令不存在", "support"},
  };
  for (const Case& c : cases) {
    ErrorAdvice a;
    int32_t rc = make_db_error_advice(c.text, c.code, &a);
    if (c.prob.empty()) {
      EXPECT_EQ(-1, rc) << c.text;
      continue;
    }
    ASSERT_EQ(0, rc) << c.text;
    EXPECT_EQ(c.prob, a.prob) << c.text;
    EXPECT_EQ(c.addr == "support" ? support_link : c.addr, a.soladdr) << c.text;
  }
  ErrorAdvice a;
  // The text holds neither number nor names, so 1045 comes from the code argument.
  ASSERT_EQ(0, make_db_error_advice("x", 1045, &a));
  EXPECT_EQ("1，请检查账号密码是否正确。<br/>2，请检查账号是否被授权登录数据库。", a.solsummary);
  EXPECT_EQ("解决方法", a.solname);
  // The number exceeds 32 bits; cut down it would be 1215752191, and no advice is expected for it.
  EXPECT_EQ(-1, make_db_error_advice("Got error: 99999999999: big", 7, &a));
}

}  // namespace
}  // namespace vantorel
