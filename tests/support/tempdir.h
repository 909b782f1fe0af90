// A temporary folder of this test process. ctest runs tests in parallel processes, and test
// programs of several build trees may run at once, so fixed file names under the system's
// temporary folder would collide; every test file goes below this folder instead.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>

namespace korvane_test {

inline const std::filesystem::path& processTempDir() {
  struct Folder {
    std::filesystem::path path;
    Folder()
        : path(std::filesystem::temp_directory_path() /
               ("korvane_" + std::to_string(::getpid()))) {
      std::filesystem::create_directories(path);
    }
    ~Folder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Folder folder;
  return folder.path;
}

}  // namespace korvane_test
