#include "tests/support/tempdir.h"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>

namespace testsupport {

TempDir::TempDir() {
  namespace fs = std::filesystem;
  std::random_device rd;
  std::error_code ec;
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("zerva-test-" + std::to_string(rd()) + std::to_string(rd()));
    if (fs::create_directory(p, ec)) {
      path_ = p.string();
      return;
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
