/*
 * Exercises the update check, from its text helpers up to whole runs against a local server
 * process. The first tests call URL encoding, manifest verification, version comparison and log
 * escaping directly. The UpdateServerTest cases write an answer, an archive and sometimes a fault
 * setting into the server's directory, run a CheckNewVersion thread in a FrameRunner, and wait for
 * a log text or a changed staged version. The request files the server leaves show what was
 * fetched. The server must listen and its files must be written before the thread starts.
 */
#include "autoupdate/checknewversion.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>

#include "autoupdate/archiveverifier.h"
#include "autoupdate/logtext.h"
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

// Separators and existing URL punctuation pass through, while a space, a percent sign and
// non-ASCII text are encoded byte by byte: the three bytes E6 96 B0 become %E6%96%B0.
TEST(UrlEncodeKeepReserved, KeepsSeparatorsAndEncodesTheRest) {
  EXPECT_EQ(url_encode_keep_reserved("http://h/a b/\xE6\x96\xB0.zip?x=1&y=~_!#$'()*+,;@-"),
            "http://h/a%20b/%E6%96%B0.zip?x=1&y=~_!#$'()*+,;@-");
  // The explicit length of 13 brings the final NUL into the string; built from the bare literal,
  // it would end before that byte.
  EXPECT_EQ(url_encode_keep_reserved(std::string("%\"<>\\^`{|}\r\n\0", 13)),
            "%25%22%3C%3E%5C%5E%60%7B%7C%7D%0D%0A%00");
}

// Two results are told apart: 13 for well-formed input that does not match its signature or
// digest, and 22 for input that cannot be judged, such as an empty key, a missing digest or a
// malformed version.
TEST(UpdateManifest, TheSignatureNamesTheVersionAndTheArchive) {
  Signer signer;
  Signer other;
  std::string data = "archive bytes";
  UpdateManifest m{"2.2.02.0001", sha256_hex(data.data(), data.size())};
  // Both texts must agree byte for byte, because a signature holds only for the exact bytes
  // signed.
  EXPECT_EQ(manifest_text(m), Signer::manifest(m.version, m.sha256_hex));
  std::string sig = signer.sign_release_hex(m.version, data);
  std::string reason;
  EXPECT_EQ(verify_update(data.data(), data.size(), m, sig, signer.public_hex(), &reason), 0) << reason;
  // The digest may come in upper case; the signed text has it in lower case.
  UpdateManifest upper = m;
  for (char& c : upper.sha256_hex) c = static_cast<char>(toupper(c));
  EXPECT_EQ(verify_update(data.data(), data.size(), upper, sig, signer.public_hex(), &reason), 0) << reason;
  EXPECT_EQ(verify_update(data.data(), data.size(), m, other.sign_release_hex(m.version, data), signer.public_hex(),
                          &reason), 13);
  EXPECT_EQ(reason, "signature does not verify");
  // The same signature under another version, or for other bytes.
  UpdateManifest moved = m;
  // Only the version changes here; the digest and signature stay valid for the old one, so a
  // signed archive cannot be passed off as another release.
  moved.version = "2.2.09.9999";
  EXPECT_EQ(verify_manifest(moved, sig, signer.public_hex(), &reason), 13);
  EXPECT_EQ(reason, "signature does not verify");
  std::string changed = data + "!";
  // This manifest has the right digest for the changed bytes, but the signature still covers the
  // old digest, so the signature check fails. The next call keeps the signed manifest and changes
  // only the bytes, so there the digest check fails instead.
  UpdateManifest resigned{m.version, sha256_hex(changed.data(), changed.size())};
  EXPECT_EQ(verify_manifest(resigned, sig, signer.public_hex(), &reason), 13);
  EXPECT_EQ(verify_update(changed.data(), changed.size(), m, sig, signer.public_hex(), &reason), 13);
  EXPECT_EQ(reason, "sha256 mismatch");
  // A signature over the archive's bytes alone (the old scheme) is no release.
  EXPECT_EQ(verify_update(data.data(), data.size(), m, signer.sign_hex(data), signer.public_hex(), &reason), 13);
  std::string flipped = sig;
  // The replacement is another valid hex digit, so the signature still parses and fails as a
  // mismatch with 13, not as malformed with 22.
  flipped[0] = flipped[0] == '0' ? '1' : '0';
  EXPECT_EQ(verify_manifest(m, flipped, signer.public_hex(), &reason), 13);
  EXPECT_EQ(verify_manifest(m, sig, "", &reason), 22);
  EXPECT_EQ(verify_manifest(UpdateManifest{m.version, ""}, sig, signer.public_hex(), &reason), 22);
  EXPECT_EQ(verify_manifest(m, "zz", signer.public_hex(), &reason), 22);
  for (const char* bad : {"", "2.2.02.0001\nsha256=00", "2.2.02.0001\r\n", "v2", "2..2", "2.2.", ".2", "1234567890",
                          "1.2.3.4.5.6.7.8.9"}) {
    UpdateManifest b{bad, m.sha256_hex};
    // Each bad version is signed with the right key over its own manifest text, so only the
    // version's form can cause the refusal.
    EXPECT_EQ(verify_manifest(b, signer.sign_hex(manifest_text(b)), signer.public_hex(), &reason), 22) << bad;
    EXPECT_EQ(reason, "no valid version in the version answer") << bad;
  }
}

TEST(UpdateManifest, OnlyALaterVersionIsNewer) {
  struct Row {
    const char* candidate;
    const char* current;
    bool newer;
  } rows[] = {
      {"2.2.02.0001", "2.2.01.0033", true},  {"2.2.01.0033", "2.2.02.0001", false},
      {"2.2.01.0033", "2.2.01.0033", false}, {"2.2.01.0034", "2.2.01.0033", true},
      {"2.10.0.0", "2.9.99.99", true},       {"2.2.1.33", "2.2.01.0033", false},  // the same numbers
      {"2.2.01.0033.1", "2.2.01.0033", true}, {"2.2.01.0033.0", "2.2.01.0033", false},
      {"3", "2.99", true},                    {"", "2.2.01.0033", false},
      {"2.2.02.0001", "", false},             {"2.2.02.0001", "unknown", false},
      {"2.2.09.9999 ", "2.2.01.0033", false},
  };
  for (const Row& r : rows) EXPECT_EQ(version_is_newer(r.candidate, r.current), r.newer) << r.candidate << " " << r.current;
}

TEST(LogText, NetworkTextCannotEndOrForgeALine) {
  EXPECT_EQ(log_text("http://h/zerva_2.2.01.0034.zip"), "http://h/zerva_2.2.01.0034.zip");
  // The backslash is escaped as well, so text from the network that already contains an escape
  // cannot be mistaken for one made by log_text.
  EXPECT_EQ(log_text("a\r\n[WARN] forged\\\x1b[2J\xE6\x96\xB0"), "a\\x0d\\x0a[WARN] forged\\x5c\\x1b[2J\\xe6\\x96\\xb0");
  // Of 600 characters the first 512 are kept and three dots mark the cut.
  EXPECT_EQ(log_text(std::string(600, 'x')), std::string(512, 'x') + "...");
}

// Runs a real server process for each test. Fixture and server talk through files in the server
// directory: the test writes what to answer, and the server leaves a listening marker and one
// request file per request. The install directory is separate, so a test can check exactly what
// the update thread stored there.
class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer.reset(new ChildProcess({UPDATESRV_PATH, server.path()}, server.path()));
    // Without this wait the update thread could connect before the port is open, and its first
    // check would fail for the wrong reason.
    ASSERT_TRUE(wait_until([&] { return autest::file_exists(server.sub("listening")); }));
    settings.install_dir = install.path() + "/";
    settings.srv_host = "127.0.0.1";
    settings.update_host = "127.0.0.1";
    settings.channel_id = "CH1";
    versions.set_staged("2.2.01.0033");
  }
  // Sets the version answer, the archive body and the download's status together, so a case leaves
  // none of these three over from the one before. Call it before the thread starts, as the check
  // begins soon after.
  void serve(const std::string& answer, const std::string& archive, const std::string& status = "200") {
    write_file(server.sub("answer.json"), answer);
    write_file(server.sub("archive.bin"), archive);
    write_file(server.sub("download.status"), status);
  }
  // The requests the server got so far are forgotten.
  void forget_requests() {
    for (const auto& e : fs::directory_iterator(server.path())) {
      // rfind with position 0 matches only at the start of the name, which makes it a prefix test;
      // the answer and marker files stay.
      if (e.path().filename().string().rfind("request.", 0) == 0) fs::remove(e.path());
    }
  }
  // True when a request other than a version check came since the last forget_requests.
  bool downloaded() {
    // A request is judged by its content, not its number: whatever lacks the version check's path
    // counts as a download.
    for (const auto& e : fs::directory_iterator(server.path())) {
      if (e.path().filename().string().rfind("request.", 0) == 0 &&
          read_file(e.path().string()).find("/index.php/vantorel/upgrade/") == std::string::npos)
        return true;
    }
    return false;
  }
  // Joins the fields without escaping or checking them. A case can therefore pair a version with a
  // signature made for another, or pass JSON escapes through for the parser to decode.
  std::string answer(const std::string& url, const std::string& version, const std::string& sha,
                     const std::string& sig) {
    return "{\"url\":\"" + url + "\",\"version\":\"" + version + "\",\"sha256\":\"" + sha + "\",\"sig\":\"" + sig +
           "\"}";
  }

  TempDir server;
  TempDir install;
  // Declared after the directories, so it is destroyed before them and the server is gone when its
  // directory is removed.
  std::unique_ptr<ChildProcess> peer;
  AuSettings settings;
  SharedVersions versions;
  Signer signer;
};

TEST_F(UpdateServerTest, VerifiedArchiveIsStagedAsTheSignedVersion) {
  // One byte above the 102400 that the next test sees refused, so this is the smallest archive
  // accepted.
  std::string archive = random_bytes(102401, 7);
  // The URL names no version: the signed manifest does.
  serve(signer.version_answer("http://127.0.0.1/dl/\xE6\x96\xB0 dir/latest.zip", "2.2.01.0034", archive), archive);
  // Declared before the runner, so the thread is stopped and joined before the capture ends.
  LogCapture log;
  FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
  run.start();
  ASSERT_TRUE(wait_until([&] { return versions.staged() != "2.2.01.0033"; }));
  // Stopping joins the thread, so the files and log below can no longer change while they are
  // read.
  run.stop();
  EXPECT_EQ(versions.staged(), "2.2.01.0034");
  EXPECT_EQ(read_file(server.sub("request.1")),
            "GET http://127.0.0.1/index.php/vantorel/upgrade/2.2.01.0033/CH1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The space and the raw UTF-8 bytes of the answer's URL reach the server percent-encoded.
  EXPECT_EQ(read_file(server.sub("request.2")),
            "GET http://127.0.0.1/dl/%E6%96%B0%20dir/latest.zip HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // Comparing inside EXPECT_TRUE keeps a failure from printing the whole binary archive.
  EXPECT_TRUE(read_file(install.sub("zerva.zip")) == archive);
  EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip.part")));
  EXPECT_TRUE(log.contains("new version 2.2.01.0034 downloaded, size:102401")) << log.text();
  // What verified it stays beside it for the loader.
  UpdateManifest m;
  std::string sig;
  // The stored signature file has to give back a manifest and signature that verify the archive by
  // themselves, with nothing taken from the thread's memory.
  ASSERT_TRUE(parse_signature_file(read_file(install.sub("zerva.zip.sig")), &m, &sig));
  EXPECT_EQ(m.version, "2.2.01.0034");
  std::string reason;
  EXPECT_EQ(verify_update(archive.data(), archive.size(), m, sig, signer.public_hex(), &reason), 0) << reason;
}

TEST_F(UpdateServerTest, NothingUnverifiedOrTooSmallIsStaged) {
  std::string archive = random_bytes(200000, 9);
  std::string sha = sha256_hex(archive.data(), archive.size());
  // Correctly signed and delivered, so its size alone, exactly on the limit, gets it refused.
  std::string small = random_bytes(102400, 11);
  Signer stranger;
  const std::string url = "http://127.0.0.1/zerva_2.2.01.0035.zip";
  const std::string v = "2.2.01.0035";
  struct Case {
    const char* name;
    std::string answer;
    std::string body;
    std::string status;
    std::string warn;
    // Tells at which stage the refusal falls. Version, signature and host are judged from the
    // answer alone, so nothing is fetched; status, size and digest can be judged only once the
    // body has come.
    bool downloads;
  } cases[] = {
      {"foreign signature", answer(url, v, sha, stranger.sign_release_hex(v, archive)), archive, "200",
       "update 2.2.01.0035 from " + url + " refused: signature does not verify", false},
      {"signed for another version", answer(url, v, sha, signer.sign_release_hex("2.2.01.0034", archive)), archive,
       "200", "refused: signature does not verify", false},
      {"signature of the bytes alone", answer(url, v, sha, signer.sign_hex(archive)), archive, "200",
       "refused: signature does not verify", false},
      {"no version", "{\"url\":\"" + url + "\",\"sha256\":\"" + sha + "\",\"sig\":\"" +
                         signer.sign_release_hex(v, archive) + "\"}",
       archive, "200", "refused: no valid version", false},
      {"other bytes than signed", signer.version_answer(url, v, archive), random_bytes(200000, 10), "200",
       "not staged: sha256 mismatch", true},
      {"no signature", answer(url, v, sha, ""), archive, "200", "refused: no valid signature", false},
      {"102,400 bytes", signer.version_answer(url, v, small), small, "200", "fail:200, body_size:102400", true},
      {"not found", signer.version_answer(url, v, archive), archive, "404", "fail:404, body_size:200000", true},
      // Host name and port are taken together as the host.
      {"port in the url", signer.version_answer("http://127.0.0.1:80/zerva.zip", v, archive), archive, "200",
       "dns query 127.0.0.1:80 fail", false},
      {"no host", signer.version_answer("http:///a.zip", v, archive), archive, "200",
       "download url error:http:///a.zip", false},
  };
  for (const Case& c : cases) {
    // A recognisable old file shows that a refused update neither replaces nor removes what was
    // staged earlier.
    write_file(install.sub("zerva.zip"), "old archive");
    forget_requests();
    serve(c.answer, c.body, c.status);
    LogCapture log;
    {
      // The inner scope ends the thread before the checks below, so a late write to the install
      // directory or the staged version would still be seen.
      FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
      run.start();
      EXPECT_TRUE(wait_until([&] { return log.contains(c.warn); })) << c.name << "\n" << log.text();
    }
    EXPECT_EQ(versions.staged(), "2.2.01.0033") << c.name;
    EXPECT_EQ(read_file(install.sub("zerva.zip")), "old archive") << c.name;
    EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip.part"))) << c.name;
    EXPECT_EQ(downloaded(), c.downloads) << c.name;
  }
}

// A replay attack: a fake server offers the once-signed archive of an
// earlier release under a URL that names a later one. Nothing is fetched,
// nothing staged; neither is the running version itself.
TEST_F(UpdateServerTest, AnEarlierOrTheRunningReleaseIsNeverFetched) {
  std::string old_archive = random_bytes(150000, 21);
  std::string current_archive = random_bytes(150000, 22);
  versions.set_running("2.2.02.0001");
  versions.set_staged("2.2.02.0001");
  // The first two offers carry genuine signatures, so the comparison of versions must refuse them.
  // The third claims 2.2.09.9999 with a signature made for 2.2.01.0033, so it already fails at the
  // signature.
  struct Case {
    const char* name;
    std::string answer;
    std::string archive;
    std::string warn;
  } cases[] = {
      {"replay under a later name",
       signer.version_answer("http://127.0.0.1/release/zerva_2.2.09.9999.zip", "2.2.01.0033", old_archive),
       old_archive, "update 2.2.01.0033 refused: not newer than the running 2.2.02.0001 and the staged 2.2.02.0001"},
      {"the running release again",
       signer.version_answer("http://127.0.0.1/release/zerva_2.2.02.0001.zip", "2.2.02.0001", current_archive),
       current_archive, "update 2.2.02.0001 refused: not newer than the running 2.2.02.0001"},
      {"an earlier release claiming a later version",
       answer("http://127.0.0.1/release/zerva_2.2.09.9999.zip", "2.2.09.9999",
              sha256_hex(old_archive.data(), old_archive.size()), signer.sign_release_hex("2.2.01.0033", old_archive)),
       old_archive, "update 2.2.09.9999 from http://127.0.0.1/release/zerva_2.2.09.9999.zip refused: signature does not verify"},
  };
  for (const Case& c : cases) {
    forget_requests();
    serve(c.answer, c.archive);
    LogCapture log;
    {
      FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
      run.start();
      EXPECT_TRUE(wait_until([&] { return log.contains(c.warn); })) << c.name << "\n" << log.text();
    }
    EXPECT_FALSE(downloaded()) << c.name;
    EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip"))) << c.name;
    EXPECT_EQ(versions.staged(), "2.2.02.0001") << c.name;
  }
  // A staged release that is not yet installed is not fetched again either.
  std::string next = random_bytes(150000, 23);
  // The running version is still 2.2.02.0001, so 2.2.03.0001 is newer than that and only the
  // comparison with the staged version can refuse it.
  versions.set_staged("2.2.03.0001");
  serve(signer.version_answer("http://127.0.0.1/zerva.zip", "2.2.03.0001", next), next);
  LogCapture log;
  FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
  run.start();
  EXPECT_TRUE(wait_until([&] { return log.contains("update 2.2.03.0001 refused: not newer"); })) << log.text();
}

TEST_F(UpdateServerTest, NetworkTextIsLoggedEscaped) {
  std::string archive = random_bytes(150000, 31);
  // The doubled backslashes put the two-character escapes \r and \n into the JSON, so real line
  // breaks appear only once the answer is parsed. They make the version invalid, and the refusal
  // then logs both the version and the URL.
  serve(answer("http://127.0.0.1/a\\r\\n[WARN] forged line.zip", "2.2.09.9999\\r\\n[WARN] forged version",
               sha256_hex(archive.data(), archive.size()), signer.sign_release_hex("2.2.09.9999", archive)),
        archive);
  LogCapture log;
  FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
  run.start();
  ASSERT_TRUE(wait_until([&] { return log.contains("refused: no valid version"); })) << log.text();
  run.stop();
  std::string text = log.text();
  EXPECT_NE(text.find("update 2.2.09.9999\\x0d\\x0a[WARN] forged version from http://127.0.0.1/a\\x0d\\x0a[WARN] "
                      "forged line.zip refused"),
            std::string::npos)
      << text;
  // A forged entry would need a real line break before its [WARN]; the escaped form keeps all of
  // it inside one log line.
  EXPECT_EQ(text.find("\n[WARN] forged"), std::string::npos) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos) << text;
}

// A peer that sends a byte now and then never holds the check chain longer
// than the download's deadline; a peer that closes early is named too.
TEST_F(UpdateServerTest, ADownloadEndsAtItsDeadlineOrItsCloseAndSaysWhy) {
  std::string archive = random_bytes(150000, 41);
  serve(signer.version_answer("http://127.0.0.1/zerva.zip", "2.2.02.0001", archive), archive);
  // One byte every 100 ms keeps the connection active, so a limit on silence alone would not end
  // this download; the overall deadline must.
  write_file(server.sub("trickle.ms"), "100");
  {
    LogCapture log;
    auto* t = new CheckNewVersion(settings, versions, signer.public_hex());
    // Set before the runner starts the thread, so the thread sees the short deadline from its
    // first check.
    t->download_deadline = 3;
    FrameRunner run(t);
    run.start();
    // 150000 bytes at 10 a second would take four hours.
    ASSERT_TRUE(wait_until([&] { return log.contains("ended: no whole answer within 3 s"); },
                           std::chrono::seconds(120)))
        << log.text();
    EXPECT_TRUE(log.contains("download http://127.0.0.1/zerva.zip ended: no whole answer within 3 s")) << log.text();
  }
  EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip")));
  // A new server: the trickling one is stopped first (its port is the new
  // one's), and the check starts only once the new one listens.
  peer.reset();
  // The old server's marker would satisfy the wait below at once, before the new process has
  // opened the port.
  fs::remove(server.sub("listening"));
  peer.reset(new ChildProcess({UPDATESRV_PATH, server.path()}, server.path()));
  ASSERT_TRUE(wait_until([&] { return autest::file_exists(server.sub("listening")); }));
  fs::remove(server.sub("trickle.ms"));
  write_file(server.sub("cut"), "1000");
  LogCapture log;
  FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
  run.start();
  ASSERT_TRUE(wait_until([&] { return log.contains("ended: the peer closed after 1000 of 150000 bytes"); }))
      << log.text();
  run.stop();
  EXPECT_EQ(versions.staged(), "2.2.01.0033");
  EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip")));
  // A length the framing refuses is named as such, not as an early close.
  fs::remove(server.sub("cut"));
  // A negative number, 2 to the power of 32, which becomes 0 if cut to 32 bits, and digits with a
  // trailing letter: each must be refused as a length, not partly read or wrapped.
  for (const char* length : {"-5", "4294967296", "12x"}) {
    write_file(server.sub("length"), length);
    LogCapture refused;
    // Runner and capture are made anew in each round and the earlier runner is already stopped, so
    // a logged refusal belongs to this length only.
    FrameRunner again(new CheckNewVersion(settings, versions, signer.public_hex()));
    again.start();
    ASSERT_TRUE(wait_until([&] { return refused.contains("download http://127.0.0.1/zerva.zip ended: "); }))
        << refused.text();
    EXPECT_TRUE(refused.contains(std::string("ended: answer refused: Content-Length ") + length + " (at most "))
        << refused.text();
  }
}

// The version answer is a few hundred bytes of JSON: a server that answers
// with more than 64 KiB is refused before the body is held, whatever the
// download's cap is; an answer of exactly 64 KiB is still read.
TEST_F(UpdateServerTest, AVersionAnswerAbove64KiBIsRefused) {
  std::string archive = random_bytes(150000, 51);
  std::string signed_answer = signer.version_answer("http://127.0.0.1/zerva.zip", "2.2.02.0001", archive);
  // The same answer grown to a size by a field nobody reads.
  auto padded = [&](size_t size) {
    // Drops the closing brace, so the pad field becomes part of the same JSON object and the
    // signed fields stay as they were.
    std::string head = signed_answer.substr(0, signed_answer.size() - 1) + ",\"pad\":\"";
    // The 2 stands for the closing quote and brace. With a head of 500 bytes and a size of 65536,
    // 65034 fill characters are added: 500 + 65034 + 2 = 65536.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  // Without a length or in chunks, the cap holds as well and is named.
  struct Case {
    size_t size;
    // Selects how the server marks the end of the body: empty sends a Content-Length, close sends
    // no length and ends with the connection, chunked sends chunks. Only the first announces the
    // size in advance; the other two must be counted as they arrive.
    const char* framing;
    bool read;
    std::string refusal;
  } cases[] = {{65537, "", false, "Content-Length 65537"},
               {8u * 1024 * 1024, "", false, "Content-Length 8388608"},
               {65536, "", true, ""},
               {65537, "close", false, "a body without a length passed the cap"},
               {8u * 1024 * 1024, "close", false, "a body without a length passed the cap"},
               {65536, "close", true, ""},
               {65537, "chunked", false, "a chunked body passed the cap"},
               {8u * 1024 * 1024, "chunked", false, "a chunked body passed the cap"},
               {65536, "chunked", true, ""}};
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.size) + " " + c.framing;
    forget_requests();
    serve(padded(c.size), archive);
    write_file(server.sub("framing"), c.framing);
    LogCapture log;
    {
      FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
      run.start();
      // An answer that is read must lead to a finished download, which proves that the whole
      // padded JSON was parsed. A refused one must name both its framing and the limit of 65536.
      const std::string warn = c.read ? "new version 2.2.02.0001 downloaded"
                                      : "version check ended: answer refused: " + c.refusal + " (at most 65536 bytes)";
      EXPECT_TRUE(wait_until([&] { return log.contains(warn); })) << what << "\n" << log.text();
    }
    // A refused version answer yields no URL, so no request may follow it.
    EXPECT_EQ(downloaded(), c.read) << what;
    EXPECT_EQ(versions.staged(), c.read ? "2.2.02.0001" : "2.2.01.0033") << what;
    if (c.read) {
      // Staged afresh by the next case that reads its answer.
      versions.set_staged("2.2.01.0033");
      fs::remove(install.sub("zerva.zip"));
      fs::remove(install.sub("zerva.zip.sig"));
    }
  }
}

TEST_F(UpdateServerTest, EmptyUrlMeansNoNewVersionAndNoDownload) {
  write_file(server.sub("answer.json"), "{\"url\":\"\"}");
  LogCapture log;
  FrameRunner run(new CheckNewVersion(settings, versions, signer.public_hex()));
  run.start();
  ASSERT_TRUE(wait_until([&] { return log.contains("no new version"); }));
  run.stop();
  // The version check itself is request.1, so a second request file could only come from a
  // download or another check.
  EXPECT_FALSE(autest::file_exists(server.sub("request.2")));
  EXPECT_FALSE(autest::file_exists(install.sub("zerva.zip")));
}

}  // namespace
}  // namespace vantorel
