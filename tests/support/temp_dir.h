// A fresh directory for one test, removed with everything in it at the end.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "download/firmware_file.h"

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/qv_test_XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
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
