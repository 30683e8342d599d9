/*
 * Keeps the test process's folder path, set once by main before the tests run, and offers small
 * file and text helpers.
 */
#include "testenv.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testenv {

static std::string g_dir;

void SetDir(const std::string& dir) { g_dir = dir; }

const std::string& Dir() { return g_dir; }

std::string MakeSubdir(const std::string& name) {
  std::string path = g_dir + "/" + name;
  ::mkdir(path.c_str(), 0700);
  return path;
}

// Binary mode keeps CR LF as written; a file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

std::string WithoutCR(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') out += c;
  }
  return out;
}

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Moving on by one character finds overlaps: "aa" stands twice in "aaa". An empty part counts
  // once per position, the end included, so "abc" gives 4.
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace testenv
