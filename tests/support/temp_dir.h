// A fresh directory for one test, under $QXBT_TEST_TMPDIR (set by CTest) or
// /tmp, removed with everything in it when the object goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qxtest {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  // path() + "/" + relative.
  std::string file(const std::string &relative) const;
  // Writes `content` to the file at `relative`, creating its directories;
  // returns the full path.
  std::string write(const std::string &relative, const std::string &content) const;
  // The same under any directory `dir`.
  static std::string write_at(const std::string &dir, const std::string &relative, const std::string &content);
  std::string write_file(const std::string &relative, const std::vector<uint8_t> &content) const {
    return write(relative, std::string(content.begin(), content.end()));
  }

 private:
  std::string path_;
};

}  // namespace qxtest
