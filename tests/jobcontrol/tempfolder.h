// A fresh temporary folder that is the current folder for the life of the object.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

// A path in the temporary folder that no other test process uses: test programs of several
// build trees may run at the same time.
inline std::string uniqueTempPath(const std::string& name) {
  return ::testing::TempDir() + "korvane_" + std::to_string(::getpid()) + "_" + name;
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
