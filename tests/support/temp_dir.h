// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <cstdint>
#include <random>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/firmware_file.h"

class TempDir {
 public:
  // qv_test_XXXXXX in the system's temporary folder (/tmp, or TMPDIR),
  // readable by its owner only; the same on Windows.
  TempDir() {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) return;
    std::random_device random;
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = "qv_test_";
      for (int i = 0; i < 6; ++i) name += kLetters[random() % 36];
      const fs::path p = base / name;
      if (fs::create_directory(p, error)) {
        fs::permissions(p, fs::perms::owner_all, error);
        path_ = p.string();
        return;
      }
    }
  }
  ~TempDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

  // Writes `bytes` as the file `name`; returns its path.
  std::string Raw(const std::string& name, const std::string& bytes) const {
    const std::string p = path_ + "/" + name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // Writes `text` scrambled, as the operator's "*.bin" file; returns its path.
  std::string Bin(const std::string& name, const std::string& text) const {
    std::vector<uint8_t> out(text.size());
    ScrambleBytes(reinterpret_cast<const uint8_t*>(text.data()), out.data(),
                  text.size());
    return Raw(name, std::string(out.begin(), out.end()));
  }

 private:
  std::string path_;
};
