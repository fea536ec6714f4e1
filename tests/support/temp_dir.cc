/*
 * Gives a test a private directory tree and the means to fill it and look at it again. The
 * constructor makes the directory and keeps its path, writes go below that path, and the
 * destructor deletes the tree. The free functions work on any path, and a failed read gives empty
 * text where a failed write throws.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace qxtest {

TempDir::TempDir() {
  const char *base = getenv("QXBT_TEST_TMPDIR");
  std::filesystem::path root = base != nullptr && *base != '\0' ? base : "/tmp";
  std::filesystem::create_directories(root);
  std::string pattern = (root / "qxbt-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed under " + root.string());
  path_ = name.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string &relative) const { return path_ + "/" + relative; }

std::string TempDir::write(const std::string &relative, const std::string &content) const {
  return write_at(path_, relative, content);
}

std::string TempDir::write_at(const std::string &dir, const std::string &relative, const std::string &content) {
  std::filesystem::path full = dir + "/" + relative;
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing first flushes the buffer, so a failed final write also shows in the stream state.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + full.string());
  return full.string();
}

std::string read_whole_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::map<std::string, std::string> tree_of(const std::string &dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = std::filesystem::relative(it->path(), dir, ec).string();
    // A link to a directory is not entered and gets no trailing slash.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      out[rel + "/"] = "";
    else
      out[rel] = read_whole_file(it->path().string());
  }
  return out;
}

}  // namespace qxtest
