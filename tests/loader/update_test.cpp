// The loader's "-u" on a staged archive: a verified archive replaces every
// program (the running loader included) and the update service is started
// from the new files; an archive that does not verify, does not unpack or
// holds entries that would leave the installation directory replaces
// nothing, and the old update service is started again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "tests/loader/loaderrun.h"
#include "tests/support/tempdir.h"
#include "tests/support/updatesigner.h"
#include "tests/support/zipwriter.h"

namespace {

namespace fs = std::filesystem;
using loadertest::read_file;
using loadertest::service_pid;
using loadertest::write_file;
using testsupport::TempDir;
using testsupport::UpdateSigner;
using testsupport::ZipItem;

// A program of the new version: the old one with a mark at its end (the
// kernel loads an ELF file by its headers, so it still runs).
std::string marked(const std::string& program) { return read_file(program) + "\nzerva test version 2.2.02.0001\n"; }

struct Installation {
  Installation() {
    loadertest::install_with_stubs(dir.path());
    for (const char* name : {"zervaloader", "zervaautoupdate", "zervasrv"}) old_files[name] = read_file(dir.sub(name));
  }
  ~Installation() { loadertest::end_services(dir.path()); }
  void stage(const std::string& archive, const std::string& sha, const std::string& sig) {
    write_file(dir.sub("zerva.zip"), archive);
    write_file(dir.sub("zerva.zip.sig"), "sha256=" + sha + "\nsig=" + sig + "\n");
  }
  bool unchanged() {
    for (const auto& f : old_files) {
      if (read_file(dir.sub(f.first)) != f.second) return false;
    }
    return true;
  }
  loadertest::RunResult update() { return loadertest::run({dir.sub("zervaloader"), "-u"}, dir.path()); }

  TempDir dir;
  std::map<std::string, std::string> old_files;
};

TEST(LoaderUpdate, VerifiedArchiveReplacesEveryProgramAndStartsTheNewUpdateService) {
  ASSERT_EQ(UpdateSigner().public_hex(), TEST_UPDATE_PUBKEY);
  Installation in;
  std::vector<ZipItem> items = {{"zervaloader", marked(ZERVALOADER_PATH)},
                                {"zervaautoupdate", marked(SVCSTUB_PATH)},
                                {"zervasrv", marked(SVCSTUB_PATH)},
                                {"web/", "", 040755},
                                {"web/index.html", "<html>2</html>", 0100644}};
  std::string archive = testsupport::make_zip(items);
  UpdateSigner signer;
  in.stage(archive, UpdateSigner::sha256_hex(archive), signer.sign_hex(archive));

  loadertest::RunResult r = in.update();
  EXPECT_EQ(r.status, 0) << r.err << read_file(in.dir.sub("au.log"));
  EXPECT_EQ(r.out, "Stopped\nSuccess\n");
  for (const ZipItem& it : items) {
    if (it.name.back() != '/') {
      EXPECT_TRUE(read_file(in.dir.sub(it.name)) == it.data) << it.name;
    }
  }
  EXPECT_EQ(fs::status(in.dir.sub("zervasrv")).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  EXPECT_GT(service_pid(in.dir.path(), "zervaautoupdate"), 0) << "the new update service runs";
  EXPECT_FALSE(fs::exists(in.dir.sub("update.staging")));
  std::string log = read_file(in.dir.sub("au.log"));
  EXPECT_NE(log.find("success\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("error"), std::string::npos) << log;
}

TEST(LoaderUpdate, ArchiveThatFailsReplacesNothingAndTheOldServiceRunsAgain) {
  UpdateSigner signer;
  UpdateSigner stranger(true);
  std::string good = testsupport::make_zip({{"zervasrv", "new backup service"}});
  std::string corrupt(200000, 'z');
  std::string with_link = testsupport::make_zip({{"lib", "/etc", 0120777}, {"zervasrv", "new"}});
  std::string climbing = testsupport::make_zip({{"../outside", "x"}, {"zervasrv", "new"}});
  std::string truncated = good.substr(0, good.size() - 10);
  struct Case {
    const char* name;
    std::string archive;
    std::string sig;
    int status;
    const char* logged;
  };
  const Case cases[] = {
      {"corrupt", corrupt, signer.sign_hex(corrupt), 9, "unzip error: 9\n"},
      {"truncated", truncated, signer.sign_hex(truncated), 9, "unzip error: 9\n"},
      {"foreign signature", good, stranger.sign_hex(good), 13, "update archive refused: signature does not verify\n"},
      {"no signature", good, "", 13, "update archive refused: no valid signature"},
      {"symbolic link", with_link, signer.sign_hex(with_link), 13, "update archive refused: symbolic link entry lib\n"},
      {"climbing name", climbing, signer.sign_hex(climbing), 13,
       "update archive refused: unsafe entry name ../outside\n"},
  };
  for (const Case& c : cases) {
    Installation in;
    in.stage(c.archive, UpdateSigner::sha256_hex(c.archive), c.sig);
    loadertest::RunResult r = in.update();
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    EXPECT_EQ(r.out, "Stopped\nSuccess\n") << c.name;
    EXPECT_TRUE(in.unchanged()) << c.name;
    EXPECT_FALSE(fs::exists(in.dir.sub("update.staging"))) << c.name;
    EXPECT_FALSE(fs::exists(fs::path(in.dir.path()).parent_path() / "outside")) << c.name;
    std::string log = read_file(in.dir.sub("au.log"));
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    EXPECT_NE(log.find("success\n"), std::string::npos) << c.name << ": " << log;
    EXPECT_GT(service_pid(in.dir.path(), "zervaautoupdate"), 0) << c.name;
  }
}

}  // namespace
