// The account, device and settings routes end to end inside one process:
// curl against the real local control thread, the real login manager, and
// the simulated account web service (a separate program) on a loopback
// port. The configuration file is a temporary zerva.ini.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/catalogue/taskrecord.h"
#include "client/catalogue/taskstore.h"
#include "client/console/localctrlcmd.h"
#include "client/console/localctrldevice.h"
#include "client/login/loginmanager.h"
#include "client/core/msgtypes.h"
#include "client/core/systeminfo.h"
#include "client/core/threadaddresses.h"
#include "lib/common/inifile.h"
#include "lib/common/strconv.h"
#include "tests/client/console/consoleharness.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/consolepassword.h"
#include "tests/support/filebytes.h"
#include "tests/support/logcapture.h"

namespace testsupport {
namespace {

using vantorel::system_info;

// bin_to_hex gets room for two digits a byte plus one more byte, and the resize then cuts the
// string to the length it returns.
std::string hex(const std::string& s) {
  std::string out(2 * s.size() + 1, '\0');
  out.resize(bin_to_hex(s.data(), s.size(), &out[0]));
  return out;
}

const char kParamError[] = "{\"code\":100,\"msg\":\"\\u8bf7\\u6c42\\u53c2\\u6570\\u9519\\u8bef!\",\"data\":{}}";
std::string kParamErrorBody() { return kParamError; }

// The body of a recorded request (after the blank line).
std::string body_of(const std::string& request) {
  // A request without a blank line gives an empty string, so a comparison with an expected form
  // fails instead of matching header text.
  size_t at = request.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : request.substr(at + 4);
}

// The names of a form body in order.
std::vector<std::string> field_names(const std::string& body) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    // The name runs from pos to the next '=', so each field is expected to carry one. For
    // "a=1&b=2" the first round takes "a" and moves pos to 4, the second takes "b".
    names.push_back(body.substr(pos, body.find('=', pos) - pos));
    pos = amp + 1;
  }
  return names;
}

// Puts a real login manager between the console thread and a simulated account service in a child
// process. A test sends a request with curl, the service records what reaches it as aw/request.N,
// and the test compares the answer, system_info, the ini file and those recordings. The state file
// aw/state.json steers how the service behaves. system_info is global to the process, so whatever
// a test may change is saved in SetUp and put back in TearDown.
class AccountTest : public ConsoleTest {
 protected:
  // All values are saved before the first one is changed. The host, ini path and state file must
  // be in place before ConsoleTest::SetUp, because that call runs before_start and starts the
  // threads that use them.
  void SetUp() override {
    saved_host_ = system_info.login_srv_host;
    saved_ini_ = system_info.ini_path;
    saved_register_ = system_info.get_register_id();
    saved_private_ = system_info.get_private_key();
    saved_mailbox_ = system_info.get_notify_mailbox();
    saved_name_ = system_info.computer_name;
    saved_device_ = system_info.device_id;
    saved_data_path_ = system_info.get_data_path();
    saved_work_mode_ = system_info.work_mode.load();
    saved_driver_type_ = system_info.driver_type.load();
    system_info.login_srv_host = "127.0.0.1";
    system_info.ini_path = tmp.sub("zerva.ini");
    system_info.set_notify_mailbox("");
    system_info.device_id = "DEV-1";
    // The name holds both form separators, so a request that sent it unencoded would show extra or
    // broken fields.
    system_info.computer_name = "pc&name=x";
    std::filesystem::create_directories(tmp.sub("aw"));
    // Written before the service is launched in before_start, which hands it this directory.
    write_bytes(tmp.sub("aw/state.json"), state_at_start);
    write_bytes(system_info.ini_path, "[General]\nDeviceID=DEV-1\n[GrantIP]\nWhiteList=127.0.0.1\n");
    ConsoleTest::SetUp();
  }
  // The base class goes first because it stops the threads; only then can the service end and the
  // globals change without a thread still using them. It also restores the data key, which has to
  // be back before the private key that was saved under it.
  void TearDown() override {
    ConsoleTest::TearDown();
    peer_.reset();
    system_info.login_srv_host = saved_host_;
    system_info.ini_path = saved_ini_;
    system_info.set_register_id(saved_register_);
    system_info.set_private_key_hex(saved_private_);
    system_info.set_notify_mailbox(saved_mailbox_);
    system_info.computer_name = saved_name_;
    system_info.device_id = saved_device_;
    system_info.set_data_path(saved_data_path_);
    system_info.work_mode.store(saved_work_mode_);
    system_info.driver_type.store(saved_driver_type_);
  }
  // ConsoleTest::SetUp calls this after it has reset the user id, token and data key, but before
  // the console thread starts. The stored login set here is therefore what that thread finds at
  // its start, with the login manager already running.
  void before_start(vantorel::LocalCtrlThread*) override {
    // After the harness chose the (zero) data key the password is kept with.
    system_info.set_register_id(register_id_at_start);
    // Clears whatever an earlier state left; a password is set only when the derived fixture asks
    // for a stored login.
    system_info.set_private_key_hex("");
    if (!password_at_start.empty()) system_info.set_private_key(password_at_start);
    // The service gets port 0 and reports the port it really listens on through the file
    // aw/listening.
    peer_.reset(new ChildProcess({ACCOUNTWEB_PATH, tmp.sub("aw"), "0"}, tmp.path()));
    // The login manager takes the port in its constructor, so it can't be created until the file
    // has content. On failure the child's output is shown.
    ASSERT_TRUE(wait_until([&] { return !read_bytes(tmp.sub("aw/listening")).empty(); })) << peer_->output();
    const uint16_t peer_port = static_cast<uint16_t>(atoi(read_bytes(tmp.sub("aw/listening")).c_str()));
    lmgr_ = kit.install(0, vantorel::loginmanager_thread_id, new vantorel::LoginManager(peer_port));
    // A network thread in the first transmitter's place shows the send limit.
    first_ntg_ = kit.install(vantorel::nettransmitter_group_id, 0, new vantorel::LoginManager(1));
    // The name resolver thread is started before the login manager, so it is there when the
    // manager has a host to look up.
    kit.start(kit.at(kit.frame().dns_group_id, kit.frame().dns_thread_id));
    kit.start(lmgr_);
  }
  // Recordings are numbered from 1 in the order of the requests, across the whole test and not for
  // each mode or route.
  std::string request_file(int n) { return read_bytes(tmp.sub("aw/request." + std::to_string(n))); }
  // Counts up to the first missing number. Tests use it to wait until a request has reached the
  // service, and to show that a refused one never did.
  int requests_seen() {
    int n = 0;
    while (std::filesystem::exists(tmp.sub("aw/request." + std::to_string(n + 1)))) ++n;
    return n;
  }
  // Replaces only the text between the quotes of the mode value; 8 is the length of "mode":" with
  // its quotes. In {"mode":"normal" the match is at 1, the value starts at 9 and its closing quote
  // is at 15. Accounts and counters are written back as read, so users registered earlier in the
  // test survive.
  void set_mode(const std::string& mode) {
    std::string state = read_bytes(tmp.sub("aw/state.json"));
    size_t at = state.find("\"mode\":\"");
    size_t end = state.find('"', at + 8);
    write_bytes(tmp.sub("aw/state.json"), state.substr(0, at + 8) + mode + state.substr(end));
  }
  // The -d option makes curl send a POST with a form body; the form must already be
  // percent-encoded.
  HttpAnswer post(const std::string& route, const std::string& form) { return curl("/" + route, {"-d", form}); }
  std::string ini() { return read_bytes(system_info.ini_path); }

  // These three are read during SetUp, so a derived fixture has to set them in its constructor; a
  // test body would be too late.
  std::string register_id_at_start;
  std::string password_at_start;
  // One account exists from the start, user 7. The next one registered gets 42, which is where the
  // user ids expected in the tests come from.
  std::string state_at_start =
      "{\"mode\":\"normal\",\"next_user\":42,\"next_task\":1,"
      "\"users\":[{\"email\":\"old@x.y\",\"password\":\"old-pw\",\"user_id\":7,\"token\":\"tok-old\"}]}";
  vantorel::LoginManager* lmgr_ = nullptr;
  // Installed but not started by before_start; the tests only read its send_budget.
  vantorel::LoginManager* first_ntg_ = nullptr;

 private:
  std::unique_ptr<ChildProcess> peer_;
  std::string saved_host_, saved_ini_, saved_register_, saved_private_, saved_mailbox_, saved_name_, saved_device_;
  std::string saved_data_path_;
  int32_t saved_work_mode_ = 0;
  uint8_t saved_driver_type_ = 0;
};

// Follows one account through registration, a second login and a failed login, and checks after
// each step what was kept in memory, in the ini file and in the messages to the scheduler.
TEST_F(AccountTest, RegisterThenLoginStoreTheSessionAndTellTheScheduler) {
  LogCapture log;
  // The password contains '&' and '=', so it only arrives whole if it is encoded on both the way
  // to the console and the way to the service.
  HttpAnswer a = post("user/register", "email=new%40x.y&password=" + scrambled_password("pw&=1"));
  ASSERT_EQ(200, a.status()) << a.head;
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{\"email\":\"new@x.y\"}}", a.body);
  // The service deciphered what it got with the request's key.
  const std::string state = read_bytes(tmp.sub("aw/state.json"));
  EXPECT_NE(std::string::npos, state.find("{\"email\":\"new@x.y\",\"password\":\"pw&=1\",\"user_id\":42")) << state;
  const std::string body = body_of(request_file(1));
  // The whole list is compared, so a missing, additional or reordered field fails the test.
  EXPECT_EQ((std::vector<std::string>{"method", "channel", "agency_system", "device_id", "device_name", "key", "email",
                                      "password"}),
            field_names(body));
  // The '&' on both sides pins the complete field: pc&name=x has to arrive as pc%26name%3Dx.
  EXPECT_NE(std::string::npos, body.find("&device_name=pc%26name%3Dx&"));

  EXPECT_EQ(42u, system_info.user_id.load());
  const std::string token = system_info.get_session_token();
  EXPECT_EQ(0u, token.rfind("tok-", 0));
  EXPECT_EQ("new@x.y", system_info.get_register_id());
  EXPECT_EQ("pw&=1", system_info.get_passwd());
  EXPECT_EQ("new@x.y", system_info.get_notify_mailbox());
  int cookies = 0;
  for (const char* name : {"sessionid=", "userid=42", "email=new"}) {
    // The line break put in front lets a cookie on the very first line match too, and makes each
    // name count only at the start of a header line.
    if (("\r\n" + a.head).find("\r\nSet-Cookie: " + std::string(name)) != std::string::npos) ++cookies;
  }
  EXPECT_EQ(3, cookies) << a.head;
  const std::string file = ini();
  // The newline closes the match, so UserID=420 would not pass for 42.
  EXPECT_NE(std::string::npos, file.find("UserID=42\n"));
  EXPECT_NE(std::string::npos, file.find("RegisterID=" + hex("new@x.y") + "\n"));
  // The Password entry holds the session token in hex; the account's password is kept under
  // PrivateKey.
  EXPECT_NE(std::string::npos, file.find("Password=" + hex(token) + "\n"));
  EXPECT_NE(std::string::npos, file.find("PrivateKey=" + system_info.get_private_key() + "\n"));
  EXPECT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_CONNECT_CTRL_SRV, 1));

  a = post("user/login", "email=new%40x.y&password=" + scrambled_password("pw&=1"));
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{\"email\":\"new@x.y\"}}", a.body);
  // Login sends other fields than registration, among them osname and version, and has no channel.
  EXPECT_EQ((std::vector<std::string>{"method", "agency_system", "osname", "version", "device_id", "device_name", "key",
                                      "email", "password"}),
            field_names(body_of(request_file(2))));
  // The second login must replace the token of the registration, not keep it.
  EXPECT_NE(token, system_info.get_session_token());
  // The fake scheduler keeps its messages, so asking for the second one proves that this login
  // sent its own.
  EXPECT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_CONNECT_CTRL_SRV, 2));

  // A wrong password changes nothing.
  a = post("user/login", "email=new%40x.y&password=" + scrambled_password("wrong"));
  EXPECT_NE(std::string::npos, a.body.find("\"code\":2,")) << a.body;
  EXPECT_EQ("pw&=1", system_info.get_passwd());

  // Neither the address, the password, the key nor the token reach the log.
  const std::string logged = log.text();
  // The session key is 16 raw bytes, so the log is searched for its hex form.
  std::string key_hex = hex(std::string(reinterpret_cast<const char*>(thread->session_key), 16));
  // Covers the address both plain and percent-encoded, and the token of the registration as well
  // as the current one. An empty entry would be found at position 0 and fail the check, so no
  // secret can be missing unnoticed.
  for (const std::string& secret : {std::string("new@x.y"), std::string("new%40x.y"), std::string("pw&=1"), key_hex,
                                    system_info.get_session_token(), token}) {
    EXPECT_EQ(std::string::npos, logged.find(secret)) << secret;
  }
}

// Each mode change affects the next request to the same running service. The recordings add up:
// nonjson is request 1, wrongseq 2, silent 3 and the first getinfo 4.
TEST_F(AccountTest, AnswersThatAreNotTheServicesOwn) {
  const std::string login = "email=old%40x.y&password=" + scrambled_password("old-pw");
  set_mode("nonjson");
  HttpAnswer a = post("user/login", login);
  EXPECT_EQ("{\"code\":255,\"msg\":\"\\u5185\\u90e8\\u9519\\u8bef\\uff0c \\u54cd\\u5e94\\u683c\\u5f0f\\u5f02\\u5e38!\","
            "\"data\":{}}",
            a.body);
  // The harness cleared the token before the start, so an unreadable answer must leave it empty.
  EXPECT_EQ("", system_info.get_session_token());

  // A forged X-Zerva-Seq still ends only the request of its own connection.
  set_mode("wrongseq");
  a = post("user/login", login);
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{\"email\":\"old@x.y\"}}", a.body);
  EXPECT_EQ(7u, system_info.user_id.load());

  set_mode("silent");
  // Started without waiting, because no answer comes until the clock has been moved.
  auto child = curl_async("/user/login", {"-d", login});
  // The request must have reached the service before the clock jumps; otherwise the timeout would
  // not be measured on a request that is under way.
  ASSERT_TRUE(wait_until([&] { return requests_seen() == 3; }));
  // Moves the kit's clock, so the test meets the timeout without spending 31 real seconds.
  kit.clock.advance_sec(31);
  a = finish(*child);
  EXPECT_EQ("{\"code\":123,\"msg\":\"\\u64cd\\u4f5c\\u5931\\u8d25\\uff0c\\u670d\\u52a1\\u5668\\u54cd\\u5e94\\u8d85"
            "\\u65f6!\",\"data\":{}}",
            a.body);

  set_mode("normal");
  a = post("user/getinfo", "rqType=1");
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{\"cur_size\":\"1048576\",\"free_size\":\"9437184\","
            "\"backupflow_cur_size\":\"2048\",\"backupflow_free_size\":\"4096\",\"client_mode\":1,"
            "\"migrate_stage\":0}}",
            a.body);
  EXPECT_EQ((std::vector<std::string>{"method", "token", "user_id", "device_id"}),
            field_names(body_of(request_file(4))));
  // The service doesn't know this token and answers with code 5. The console passes that answer on
  // and drops its own token.
  system_info.set_session_token("stale");
  a = post("user/getinfo", "rqType=1");
  EXPECT_EQ("{\"code\":5,\"msg\":\"session ended\",\"data\":{}}", a.body);
  EXPECT_EQ("", system_info.get_session_token());
}

TEST_F(AccountTest, UntrustedPeerMayOnlyLogInToTheDevicesAccount) {
  system_info.set_register_id("old@x.y");
  const char kRefused[] =
      "{\"code\":1,\"msg\":\"[\\u6ce8\\u518c]: \\u8bbe\\u5907\\u5df2\\u7ecf\\u6ce8\\u518c\\uff0c\\u8bf7\\u52ff\\u91cd"
      "\\u590d\\u6ce8\\u518c\\u540c\\u4e00\\u8bbe\\u5907.\",\"data\":{}}";
  // Uses a raw client because the curl helper has no fixed source address of its own; the form's
  // length is computed so that the console reads exactly this body.
  auto ask = [&](const std::string& route, const std::string& form) {
    RawClient c(port, "127.0.0.2");
    EXPECT_TRUE(c.send_all("POST /" + route + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                           std::to_string(form.size()) +
                           "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + form));
    HttpAnswer a;
    EXPECT_TRUE(c.read_answer(&a));
    return a.body;
  };
  EXPECT_EQ(kRefused, ask("user/register", "email=old%40x.y&password=" + scrambled_password("old-pw")));
  EXPECT_EQ(kRefused, ask("user/login", "email=evil%40x.y&password=" + scrambled_password("old-pw")));
  // Both refusals are decided in the console, before anything goes to the service.
  EXPECT_EQ(0, requests_seen());
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{\"email\":\"old@x.y\"}}",
            ask("user/login", "email=old%40x.y&password=" + scrambled_password("old-pw")));
  // Trusted, another address than the stored one may not register either.
  HttpAnswer a = post("user/register", "email=other%40x.y&password=" + scrambled_password("pw"));
  EXPECT_EQ(kRefused, a.body);
}

TEST_F(AccountTest, DataKeyIsProposedThenStoredOnce) {
  HttpAnswer a = curl("/device/get");
  const std::string prefix = "{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{\"deviceID\":\"DEV-1\","
                             "\"deviceName\":\"pc&name=x\",\"encrptKey\":\"";
  ASSERT_EQ(0u, a.body.rfind(prefix, 0)) << a.body;
  // key.txt is served from memory: the device id and the proposed key.
  ASSERT_EQ(7u + 16u + 2u, thread->key_text.size());
  // "DEV-1" and its line break take 7 bytes, the key the next 16, and the closing line break the
  // last 2.
  const std::string proposed = thread->key_text.substr(7, 16);
  EXPECT_EQ("DEV-1\r\n" + proposed + "\r\n", thread->key_text);
  // Printable ASCII without the space, so the key can be shown and typed as text.
  for (char c : proposed) EXPECT_TRUE(c > 0x20 && c < 0x7F) << static_cast<int>(c);
  if (proposed.find_first_of("\"\\/") == std::string::npos) {  // the writer escapes these
    EXPECT_EQ(prefix + proposed + "\"}}", a.body);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.sub("web/key.txt")));

  // Four characters longer than a key: only the first 16, ABCDEFGHIJKLMNOP, are stored.
  const std::string key20 = "ABCDEFGHIJKLMNOPQRST";
  a = curl("/device/set?encrptKey=" + key20);
  EXPECT_EQ("{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{}}", a.body);
  EXPECT_NE(std::string::npos, ini().find("EncryptionKey=" + hex(key20.substr(0, 16)) + "\n"));
  // Once a key is stored, the same 20 characters are refused just as a different key is.
  for (const std::string& again : {key20, std::string("ZZZZZZZZZZZZZZZZ")}) {
    a = curl("/device/set?encrptKey=" + again);
    EXPECT_EQ("{\"code\":1,\"msg\":\"\\u5bc6\\u94a5\\u5df2\\u7ecf\\u751f\\u6210\\uff0c\\u4e0d\\u652f\\u6301\\u66f4"
              "\\u6539!\",\"data\":{}}",
              a.body);
  }
  a = curl("/device/get");
  EXPECT_NE(std::string::npos, a.body.find("\"encrptKey\":\"ABCDEFGHIJKLMNOP\"")) << a.body;
  EXPECT_EQ(kParamErrorBody(), curl("/device/set?encrptKey=short").body);
  // Each set reports the key to the service.
  ASSERT_TRUE(wait_until([&] { return requests_seen() == 3; }));
  // The report names the device and a type, but doesn't contain the key.
  EXPECT_EQ("method=zrv.user.recordxtlogs&device_id=DEV-1&type=5", body_of(request_file(1)));
}

TEST_F(AccountTest, SpeedSettingsAreClampedStoredAndApplied) {
  // Each row gives the query, the expected answer code, and the upload speed and control word in
  // effect afterwards. The rows build on each other: the second and third have their words refused
  // and so must still show the word of the first, although their upload speed is applied. Values
  // that are zero, negative, too large or overflowing all end at 3145728; 2^64 + 512 must not wrap
  // round to 512.
  const struct {
    std::string query;
    int code;
    uint32_t upload;
    const char* word;
  } cases[] = {
      {"speedCtrlWord=1111100%7C0830%7C1800%7C512&uploadSpeed=512&downloadSpeed=100", 0, 512, "1111100|0830|1800|512"},
      {"speedCtrlWord=1111100%7C0830%7C1800&uploadSpeed=0", 1, 3145728, "1111100|0830|1800|512"},
      {"speedCtrlWord=2400&uploadSpeed=-1", 1, 3145728, "1111100|0830|1800|512"},
      {"speedCtrlWord=&uploadSpeed=4000000&downloadSpeed=-1", 0, 3145728, ""},
      {"speedCtrlWord=&uploadSpeed=99999999999999999999", 0, 3145728, ""},
      {"speedCtrlWord=&uploadSpeed=18446744073709552128", 0, 3145728, ""},  // 2^64 + 512
      {"speedCtrlWord=&uploadSpeed=512", 0, 512, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpAnswer a = curl("/setting/set?" + c.query);
    EXPECT_NE(std::string::npos, a.body.find("{\"code\":" + std::to_string(c.code) + ",")) << a.body;
    EXPECT_EQ(c.upload, system_info.upload_speed.load());
    EXPECT_EQ(c.word, system_info.get_speed_ctrl_word());
    // Checked only without a control word, when the upload speed alone sets the budget.
    if (c.code == 0 && std::string(c.word).empty()) {
      // The budget is 1024 times the setting: 512 gives 524288, and the largest setting gives
      // 3221225472, which still fits 32 unsigned bits.
      EXPECT_EQ(c.upload * 1024u, first_ntg_->send_budget.load());
    }
    if (c.code == 0) {
      EXPECT_NE(std::string::npos, ini().find("UploadSpeed=" + std::to_string(c.upload) + "\n"));
      // The word is stored enciphered, so the expected line is built with the same function.
      EXPECT_NE(std::string::npos, ini().find("SpeedCtrlWord=" + system_info.encrypt_config_value(c.word) + "\n"));
    }
  }
  // The last row emptied the word, which must also remove the window of the first row.
  const vantorel::SpeedCtrlWindow w = system_info.get_speed_window();
  EXPECT_EQ(vantorel::SpeedCtrlWindow::kNoWindow, w.window_start);
  EXPECT_EQ(512u * 1024u, first_ntg_->send_budget.load());
  // The 100 of the first row is gone: later rows gave -1 or no download speed.
  EXPECT_EQ(3145728, system_info.download_speed.load());

  const std::string before = ini();
  // %0A is a line break. Written as it stands, this value would add a section and an entry of its
  // own to the ini file, so the whole request is refused and the file has to stay byte for byte
  // the same.
  HttpAnswer a = curl("/setting/set?notifyMailBox=x%0A[Autoupdate]%0ASrvHost=evil&notifyEnable=1");
  EXPECT_EQ(kParamErrorBody(), a.body);
  EXPECT_EQ(before, ini());
}

TEST_F(AccountTest, EmailNoticeGoesToTheServiceEncoded) {
  system_info.set_session_token("tok-old");
  // The console decodes a%26b%40c to a&b@c, keeps that in memory and in the file, and encodes it
  // again for the service; a bare '&' would end the field there.
  HttpAnswer a = curl("/setting/set?notifyMailBox=a%26b%40c&notifyEnable=1");
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{}}", a.body);
  EXPECT_EQ("method=zrv.settings.email&token=tok-old&device_id=DEV-1&email_notice=1&email_address=a%26b%40c",
            body_of(request_file(1)));
  EXPECT_EQ("a&b@c", system_info.get_notify_mailbox());
  EXPECT_NE(std::string::npos, ini().find("NotifyMailBox=a&b@c\n"));
  EXPECT_NE(std::string::npos, ini().find("EmailNotifyEnable=1\n"));
  a = curl("/setting/get");
  EXPECT_NE(std::string::npos, a.body.find("\"notifyMailBox\":\"a&b@c\"")) << a.body;
  EXPECT_NE(std::string::npos, a.body.find("\"notifyEnable\":true")) << a.body;
}

TEST_F(AccountTest, LocalStorageIsFixedOnceALocalModeIsChosen) {
  // A local mode without a path is refused, and so is a path with "..".
  EXPECT_EQ(kParamErrorBody(), curl("/localbackup/set?modeType=1").body);
  EXPECT_EQ(kParamErrorBody(), curl("/localbackup/set?modeType=1&dataPath=/srv/../etc").body);
  // Nothing that could not work is stored and then locked in.
  for (const char* bad : {"modeType=-7&dataPath=/srv/store", "modeType=2&dataPath=/srv/store",
                          "modeType=1&driveType=99999999999&dataPath=/srv/store",
                          "modeType=1&driveType=-1&dataPath=/srv/store", "modeType=1&dataPath=srv/store",
                          "modeType=0&dataPath=relative"}) {
    EXPECT_EQ(kParamErrorBody(), curl(std::string("/localbackup/set?") + bad).body) << bad;
  }
  // Still editable, so none of the refused requests above was stored.
  EXPECT_NE(std::string::npos, curl("/localbackup/get").body.find("\"Editable\":true"));
  HttpAnswer a = curl("/localbackup/set?modeType=1&driveType=2&dataPath=/srv/store");
  EXPECT_NE(std::string::npos, a.body.find("\"code\":0,")) << a.body;
  // The answer is again code 0, but the values already chosen stay; only the following get shows
  // that this request had no effect.
  a = curl("/localbackup/set?modeType=0&driveType=0&dataPath=/elsewhere");
  EXPECT_NE(std::string::npos, a.body.find("\"code\":0,")) << a.body;
  a = curl("/localbackup/get");
  EXPECT_NE(std::string::npos,
            a.body.find("\"data\":{\"modeType\":1,\"driveType\":2,\"dataPath\":\"\\/srv\\/store\",\"Editable\":false}"))
      << a.body;
  EXPECT_EQ("/srv/store", system_info.get_data_path());
}

TEST_F(AccountTest, NoValueTheConsoleStoresCanStopTheNextStart) {
  // Gives the file real settings first, so that the later comparison would notice a loss as well
  // as an addition.
  ASSERT_EQ(200, curl("/setting/set?notifyMailBox=a%40b&notifyEnable=1").status());
  const std::string before = ini();
  // The form goes through a file because a megabyte is too long for a single command line argument
  // on Linux.
  auto post_file = [&](const std::string& route, const std::string& form) {
    write_bytes(tmp.sub("form"), form);
    return curl("/" + route, {"--data-binary", "@" + tmp.sub("form"), "-H",
                              "Content-Type: application/x-www-form-urlencoded"});
  };
  const std::string mega(1000 * 1000, 'a');
  EXPECT_EQ(kParamErrorBody(), post_file("setting/set", "notifyEnable=1&notifyMailBox=" + mega).body);
  // Starts with a valid word, so the refusal comes from what follows it.
  EXPECT_EQ(kParamErrorBody(), post_file("setting/set", "speedCtrlWord=1111100%7C0830%7C1800%7C512%7C" + mega).body);
  EXPECT_EQ(kParamErrorBody(), post_file("localbackup/set", "modeType=1&dataPath=/" + std::string(2000, 'd')).body);
  EXPECT_EQ(kParamErrorBody(),
            post_file("user/login", "email=" + std::string(300, 'e') + "&password=" + scrambled_password("pw")).body);
  EXPECT_EQ(kParamErrorBody(), post_file("task/setting/set", "taskId=1&legacycwd=" + std::string(300, 'c')).body);
  // One comparison covers all the refused requests above: none may have touched the file.
  EXPECT_EQ(before, ini());
  // Every settings command still reads the file.
  EXPECT_NE(std::string::npos, curl("/setting/get").body.find("\"code\":0,"));
  EXPECT_NE(std::string::npos, curl("/setting/set?speedCtrlWord=&uploadSpeed=512").body.find("\"code\":0,"));

  IniFile big;
  big.ini_set("Settings", "NotifyMailBox", std::string(600 * 1024, 'm'));
  EXPECT_FALSE(vantorel::config_size_ok(big));
  // Setting the same entry again replaces the long value, so the size is judged by what the file
  // would now hold.
  big.ini_set("Settings", "NotifyMailBox", "a@b");
  EXPECT_TRUE(vantorel::config_size_ok(big));
}

// The key in memory counts even when the ini file has lost its own. Another key is refused and not
// written, while the key already in use is accepted.
TEST_F(AccountTest, TheKeyInUseIsNeverReplaced) {
  set_data_key(true);
  write_bytes(system_info.ini_path, "");  // the file emptied under the running service
  HttpAnswer a = curl("/device/set?encrptKey=ZZZZZZZZZZZZZZZZ");
  EXPECT_EQ("{\"code\":1,\"msg\":\"\\u5bc6\\u94a5\\u5df2\\u7ecf\\u751f\\u6210\\uff0c\\u4e0d\\u652f\\u6301\\u66f4"
            "\\u6539!\",\"data\":{}}",
            a.body);
  uint8_t key[16];
  system_info.get_data_key(key);
  EXPECT_EQ(std::string(16, 'k'), std::string(reinterpret_cast<const char*>(key), 16));
  EXPECT_EQ(std::string::npos, ini().find("EncryptionKey"));
  a = curl("/device/set?encrptKey=kkkkkkkkkkkkkkkk");
  EXPECT_NE(std::string::npos, a.body.find("\"code\":0,")) << a.body;
}

TEST_F(AccountTest, RefusedRequestLeavesTheCookieHostAlone) {
  // The refused request carries a Host with ';', the character that separates cookie attributes.
  RawClient c(port, "127.0.0.2");
  ASSERT_TRUE(c.send_all("POST /task/backup HTTP/1.1\r\nHost: evil;x\r\nContent-Length: 0\r\n\r\n"));
  HttpAnswer a;
  ASSERT_TRUE(c.read_answer(&a));
  EXPECT_EQ(403, a.status());
  a = curl("/user/login?email=old%40x.y&password=" + scrambled_password("old-pw"));
  EXPECT_EQ("{\"code\":0,\"msg\":\"ok\",\"data\":{\"email\":\"old@x.y\"}}", a.body);
  EXPECT_NE(std::string::npos, a.head.find("Set-Cookie: sessionid=")) << a.head;
  // The domain comes from this request's own Host, not from the one refused before.
  EXPECT_NE(std::string::npos, a.head.find("; domain=127.0.0.1;")) << a.head;
}

class AutoLoginTest : public AccountTest {
 protected:
  // Set in the constructor because before_start reads them during SetUp.
  AutoLoginTest() {
    register_id_at_start = "old@x.y";
    password_at_start = "old-pw";
  }
};

TEST_F(AutoLoginTest, StoredLoginIsSentOnceAtStart) {
  ASSERT_TRUE(wait_until([] { return system_info.user_id.load() == 7; }));
  // The file is waited for separately, as the user id can be in memory before it is written.
  ASSERT_TRUE(wait_until([&] { return ini().find("UserID=7\n") != std::string::npos; }));
  EXPECT_EQ(1, requests_seen());
  EXPECT_EQ(0u, body_of(request_file(1)).rfind("method=zrv.user.login&", 0));
  EXPECT_NE(nullptr, scheduler_wait(MSG_TYPE_TS_CONNECT_CTRL_SRV, 1));
  // The threads are stopped before the count is read, so nothing changes it meanwhile; no request
  // may be left open.
  kit.stop();
  EXPECT_EQ(0u, thread->pending_count());
}

class NoStoredLoginTest : public AccountTest {
 protected:
  void before_start(vantorel::LocalCtrlThread* t) override {
    // Set here and not in SetUp, because ConsoleTest::SetUp empties the token before it calls
    // before_start.
    system_info.set_session_token("left-over");
    AccountTest::before_start(t);
  }
};

TEST_F(NoStoredLoginTest, TokenIsClearedAndNothingIsSent) {
  ASSERT_TRUE(wait_until([] { return system_info.get_session_token().empty(); }));
  // Without a stored address and password there is nothing to log in with, so the service sees no
  // request.
  EXPECT_EQ(0, requests_seen());
}

}  // namespace
}  // namespace testsupport

namespace testsupport {
namespace {

class TaskSettingTest : public ConsoleTest {
 protected:
  // The task store is opened and given its row before the console thread starts. add_task fills in
  // the id, which the test then uses in its requests.
  void SetUp() override {
    vantorel::taskstore::task_store.set_dir(tmp.sub("data"));
    ASSERT_EQ(0, vantorel::taskstore::task_store.open());
    vantorel::taskstore::TaskRecord rec;
    rec.taskname = "docs";
    rec.servertaskid = 9;
    int n = 1;
    ASSERT_EQ(0, vantorel::taskstore::task_store.add_task(&rec, &n));
    task_id = rec.taskid;
    ConsoleTest::SetUp();
  }
  // The store is closed only after the base class has stopped the threads that read it.
  void TearDown() override {
    ConsoleTest::TearDown();
    vantorel::taskstore::task_store.close();
  }
  uint64_t task_id = 0;
};

TEST_F(TaskSettingTest, VersionKeepingTextIsReadAndWritten) {
  const std::string id = std::to_string(task_id);
  // %7C is '|', so the text kept and read back is "7|30".
  HttpAnswer a = curl("/task/setting/set", {"-d", "taskId=" + id + "&taskType=0&legacycwd=7%7C30"});
  EXPECT_EQ("{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{}}", a.body);
  a = curl("/task/setting/get?taskId=" + id + "&taskType=0");
  EXPECT_EQ("{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{\"legacycwd\":\"7|30\"}}", a.body);
  // A task id without a row reads as success with nothing kept.
  a = curl("/task/setting/get?taskId=999&taskType=0");
  EXPECT_EQ("{\"code\":0,\"msg\":\"\\u64cd\\u4f5c\\u6210\\u529f.\",\"data\":{\"legacycwd\":\"\"}}", a.body);
}

}  // namespace
}  // namespace testsupport
