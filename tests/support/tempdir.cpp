#include "tests/support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
  namespace fs = std::filesystem;
  std::random_device rd;
  std::error_code ec;
  const fs::path base = fs::temp_directory_path(ec);
  if (ec) {
    const char* env = std::getenv("TMPDIR");
    throw std::runtime_error("TempDir: no temporary directory at TMPDIR " + std::string(env ? env : "(unset)") + ": " +
                             ec.message());
  }
  // Only a name that exists already is worth another try: any other error
  // (a read-only or full file system, a missing TMPDIR) stays.
  for (;;) {
    fs::path p = base / ("zerva-test-" + std::to_string(rd()) + std::to_string(rd()));
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
    }
    if (ec && ec != std::errc::file_exists) {
      throw std::runtime_error("TempDir: cannot create " + p.string() + ": " + ec.message());
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> TempDir::names() const {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(path_)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace testsupport
