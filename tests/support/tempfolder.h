// A fresh temporary folder that is the current folder for the life of the object.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/tempdir.h"

// A path in this test process's own temporary folder.
inline std::string uniqueTempPath(const std::string& name) {
  return (korvane_test::processTempDir() / name).string();
}

class TempFolder {
 public:
  TempFolder() : old_(std::filesystem::current_path()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = uniqueTempPath(std::string(info->test_suite_name()) + "_" + info->name());
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
    std::filesystem::current_path(path_);
  }
  ~TempFolder() {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(path_);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path old_;
  std::filesystem::path path_;
};
