#pragma once
// Per-process test environment: every test process gets a private temporary
// folder that holds its registry root and its program folder, so tests run in
// parallel without touching anything outside it.
#include <cstddef>
#include <string>

namespace testenv {
// The private folder of this test process (created before the first test).
const std::string& Dir();
// A new empty sub-folder of Dir() with the given name; returns its path.
std::string MakeSubdir(const std::string& name);
// Whole-file helpers.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
bool FileExists(const std::string& path);

// The text without its carriage returns (the logs end their lines with CR LF).
std::string WithoutCR(const std::string& text);
// How often part stands in text, overlapping ones counted too.
size_t CountOf(const std::string& text, const std::string& part);
}  // namespace testenv
