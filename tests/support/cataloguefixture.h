// Fixtures of the catalogue tests: a task store over the directory "data" of
// a fresh temporary directory. CatalogueDir leaves opening to the test;
// OpenCatalogue opens the store before each test. Both clean up after
// themselves (the store closes, the directory goes).
#pragma once
#include <gtest/gtest.h>

#include <string>

#include "client/catalogue/taskstore.h"
#include "tests/support/tempdir.h"

namespace testsupport {

class CatalogueDir : public ::testing::Test {
 protected:
  void SetUp() override { store.set_dir(dir()); }
  // The catalogue directory, without a trailing separator, and a file in it.
  std::string dir() const { return tmp.sub("data"); }
  std::string file(const char* name) const { return dir() + "/" + name; }

  TempDir tmp;
  vantorel::taskstore::TaskStore store;
};

class OpenCatalogue : public CatalogueDir {
 protected:
  void SetUp() override {
    CatalogueDir::SetUp();
    ASSERT_EQ(0, store.open());
  }
};

}  // namespace testsupport
