// A small file system of a test's own (a tmpfs mount), where a disk can really fill up or a
// folder be read-only even for root. Mounting needs root and the right to mount: where either
// is missing, mounted() is false and the test skips that case (the output layer's write limit
// serves the same cases everywhere).
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace korvane_test {

class SmallFileSystem {
 public:
  SmallFileSystem(std::filesystem::path at, std::uint64_t kilobytes) : at_(std::move(at)) {
    std::filesystem::create_directories(at_);
    options_ = "size=" + std::to_string(kilobytes) + "k,mode=0777";
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options_.c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(at_, ignored);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  bool mounted() const { return mounted_; }
  const std::filesystem::path& path() const { return at_; }

  std::uint64_t freeBytes() const {
    struct statvfs s {};
    return ::statvfs(at_.c_str(), &s) == 0 ? static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize : 0;
  }

  // Fills the file system with a file of its own until about `leave` bytes are free.
  void leaveFree(std::uint64_t leave) {
    const std::uint64_t free = freeBytes();
    if (free <= leave) return;
    std::ofstream filler(at_ / ".filler", std::ios::binary);
    const std::string block(4096, 'x');
    for (std::uint64_t n = 0; n + block.size() <= free - leave; n += block.size()) filler << block;
  }

  // Makes the whole file system read-only.
  bool makeReadOnly() {
    return mounted_ && ::mount("tmpfs", at_.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, options_.c_str()) == 0;
  }

 private:
  std::filesystem::path at_;
  std::string options_;
  bool mounted_ = false;
};

}  // namespace korvane_test
