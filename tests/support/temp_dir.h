// A fresh directory for one test, under $QXBT_TEST_TMPDIR (set by CTest) or
// /tmp, removed with everything in it when the object goes.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <map>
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

// Every file under `dir` (links not followed) with its content, and every
// folder as "name/" with an empty one; keys relative to `dir`.
std::map<std::string, std::string> tree_of(const std::string &dir);
// The whole content of a file (empty when it cannot be read).
std::string read_whole_file(const std::string &path);
// What the file at `path` holds ("" when there is none).
inline std::string file_text(const std::string &path) { return read_whole_file(path); }
// Something (a file, a link) is at `path`.
inline bool path_exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace qxtest
