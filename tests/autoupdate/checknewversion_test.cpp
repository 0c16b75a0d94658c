#include "autoupdate/checknewversion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/urlencodekeep.h"
#include "tests/autoupdate/autest_util.h"
#include "tests/support/boundedwait.h"
#include "tests/support/childprocess.h"
#include "tests/support/filebytes.h"
#include "tests/support/logcapture.h"
#include "tests/support/tempdir.h"
#include "tests/support/updatesigner.h"

namespace vantorel {
namespace {

namespace fs = std::filesystem;
using autest::FrameRunner;
using autest::read_file;
using autest::write_file;
using testsupport::ChildProcess;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::wait_until;

// A fresh Ed25519 key pair, as the release process would hold it.
struct Signer : testsupport::UpdateSigner {
  Signer() : UpdateSigner(true) {}
};

using testsupport::random_bytes;

TEST(UrlEncodeKeepReserved, KeepsSeparatorsAndEncodesTheRest) {
  EXPECT_EQ(url_encode_keep_reserved("http://h/a b/\xE6\x96\xB0.zip?x=1&y=~_!#$'()*+,;@-"),
            "http://h/a%20b/%E6%96%B0.zip?x=1&y=~_!#$'()*+,;@-");
  EXPECT_EQ(url_encode_keep_reserved(std::string("%\"<>\\^`{|}\r\n\0", 13)),
            "%25%22%3C%3E%5C%5E%60%7B%7C%7D%0D%0A%00");
}

TEST(ArchiveVerifier, DigestAndSignatureMustBothMatch) {
  Signer signer;
  Signer other;
  std::string data = "archive bytes";
  std::string sha = sha256_hex(data.data(), data.size());
  std::string reason;
  EXPECT_EQ(verify_archive(data.data(), data.size(), sha, signer.sign_hex(data), signer.public_hex(), &reason), 0);
  EXPECT_EQ(verify_archive(data.data(), data.size(), sha, other.sign_hex(data), signer.public_hex(), &reason), 13);
  std::string sig = signer.sign_hex(data);
  sig[0] = sig[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify_archive(data.data(), data.size(), sha, sig, signer.public_hex(), &reason), 13);
  std::string changed = data + "!";
  EXPECT_EQ(verify_archive(changed.data(), changed.size(), sha, signer.sign_hex(changed), signer.public_hex(),
                           &reason), 13);
  EXPECT_EQ(reason, "sha256 mismatch");
  EXPECT_EQ(verify_archive(data.data(), data.size(), sha, signer.sign_hex(data), "", &reason), 22);
  EXPECT_EQ(verify_archive(data.data(), data.size(), "", signer.sign_hex(data), signer.public_hex(), &reason), 22);
  EXPECT_EQ(verify_archive(data.data(), data.size(), sha, "zz", signer.public_hex(), &reason), 22);
}

TEST(CheckNewVersion, VersionOfUrlTakesTheElevenCharactersBeforeTheExtension) {
  EXPECT_EQ(CheckNewVersion::version_of_url("http://h/zerva_2.2.01.0034.zip"), "2.2.01.0034");
  EXPECT_EQ(CheckNewVersion::version_of_url("2.2.01.0034.zip"), "2.2.01.0034");
  EXPECT_EQ(CheckNewVersion::version_of_url("2.2.01.003.zip"), "");
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.reset(new ChildProcess({UPDATESRV_PATH, server.path()}, server.path()));
    ASSERT_TRUE(wait_until([&] { return autest::file_exists(server.sub("listening")); }));
    settings.install_dir = install.path() + "/";
    settings.srv_host = "127.0.0.1";
    settings.update_host = "127.0.0.1";
    settings.channel_id = "CH1";
    versions.set_staged("2.2.01.0033");
  }
  void serve(const std::string& url, const std::string& archive, const std::string& sha, const std::string& sig,
             const std::string& status = "200") {
    write_file(server.sub("answer.json"),
               "{\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\",\"sig\":\"" + sig + "\"}");
    write_file(server.sub("archive.bin"), archive);
    write_file(server.sub("download.status"), status);
  }

  TempDir server;
  TempDir install;
  std::unique_ptr<ChildProcess> peer;
  AuSettings settings;
  SharedVersions versions;
  Signer signer;
};

TEST_F(UpdateServerTest, VerifiedArchiveIsStagedFromAnEncodedUrl) {
  std::string archive = random_bytes(102401, 7);
  serve("http://127.0.0.1/dl/\xE6\x96\xB0 dir/zerva_2.2.01.0034.zip", archive, sha256_hex(archive.data(), archive.size()),
        signer.sign_hex(archive));
  FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
  run.start();
  ASSERT_TRUE(wait_until([&] { return versions.staged() != "2.2.01.0033"; }));
  run.stop();
  EXPECT_EQ(versions.staged(), "2.2.01.0034");
  EXPECT_EQ(read_file(server.sub("request.1")),
            "GET http://127.0.0.1/index.php/vantorel/upgrade/2.2.01.0033/CH1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(read_file(server.sub("request.2")),
            "GET http://127.0.0.1/dl/%E6%96%B0%20dir/zerva_2.2.01.0034.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_TRUE(read_file(install.sub("zerva.zip")) == archive);
  EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip.part")));
  // What verified it stays beside it for the loader.
  std::string sha, sig;
  ASSERT_TRUE(parse_signature_file(read_file(install.sub("zerva.zip.sig")), &sha, &sig));
  std::string reason;
  EXPECT_EQ(verify_archive(archive.data(), archive.size(), sha, sig, signer.public_hex(), &reason), 0) << reason;
}

TEST_F(UpdateServerTest, NothingUnverifiedOrTooSmallIsStaged) {
  std::string archive = random_bytes(200000, 9);
  std::string sha = sha256_hex(archive.data(), archive.size());
  std::string small = random_bytes(102400, 11);
  Signer stranger;
  struct Case {
    const char* name;
    std::string body;
    std::string sha;
    std::string sig;
    std::string status;
    std::string warn;
    std::string url = "http://127.0.0.1/zerva_2.2.01.0035.zip";
  } cases[] = {
      {"foreign signature", archive, sha, stranger.sign_hex(archive), "200", "not staged: signature does not verify"},
      {"wrong checksum", archive, std::string(64, 'a'), signer.sign_hex(archive), "200", "not staged: sha256 mismatch"},
      {"no signature", archive, sha, "", "200", "not staged: no valid signature"},
      {"102,400 bytes", small, sha256_hex(small.data(), small.size()), signer.sign_hex(small), "200",
       "fail:200, body_size:102400"},
      {"not found", archive, sha, signer.sign_hex(archive), "404", "fail:404, body_size:200000"},
      // Host name and port are taken together as the host.
      {"port in the url", archive, sha, signer.sign_hex(archive), "200", "dns query 127.0.0.1:80 fail",
       "http://127.0.0.1:80/zerva_2.2.01.0035.zip"},
      {"url too short for a version", archive, sha, signer.sign_hex(archive), "200", "download url error:http://1/a.zip",
       "http://1/a.zip"},
  };
  for (const Case& c : cases) {
    write_file(install.sub("zerva.zip"), "old archive");
    fs::remove(server.sub("request.2"));
    serve(c.url, c.body, c.sha, c.sig, c.status);
    LogCapture log;
    {
      FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
      run.start();
      EXPECT_TRUE(wait_until([&] { return log.contains(c.warn); })) << c.name << "\n" << log.text();
    }
    EXPECT_EQ(versions.staged(), "2.2.01.0033") << c.name;
    EXPECT_EQ(read_file(install.sub("zerva.zip")), "old archive") << c.name;
    EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip.part"))) << c.name;
  }
}

TEST_F(UpdateServerTest, EmptyUrlMeansNoNewVersionAndNoDownload) {
  write_file(server.sub("answer.json"), "{\"url\":\"\"}");
  LogCapture log;
  FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
  run.start();
  ASSERT_TRUE(wait_until([&] { return log.contains("no new version"); }));
  run.stop();
  EXPECT_FALSE(autest::file_exists(server.sub("request.2")));
  EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip")));
}

}  // namespace
}  // namespace vantorel
