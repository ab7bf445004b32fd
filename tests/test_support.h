/*
 * Each helper ties one change to a C++ scope. TempDir makes a unique directory when it is built
 * and deletes its whole tree when it is destroyed. ScopedEnv records a variable's earlier value
 * before changing it, then puts that value back or removes the variable at scope exit. Copying is
 * deleted for both, so only one object undoes each change.
 */
#pragma once
// Small helpers shared by the unit tests: a private temporary directory,
// whole-file reads, and an environment variable set for one scope.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace lumacast::test {

class TempDir {
 public:
  TempDir() {
    // mkdtemp rewrites the trailing six X characters in place, so the name must be a mutable
    // string whose own buffer is passed in.
    std::string name = (std::filesystem::temp_directory_path() / "lumacast-test-XXXXXX").string();
    if (mkdtemp(name.data()) == nullptr) {
      throw std::runtime_error("mkdtemp failed");
    }
    path_ = name;
  }
  ~TempDir() {
    // The error_code overload is used so that a failed cleanup reports through the code instead of
    // throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Only a variable that already existed is remembered; for an absent one old_ stays empty and
    // the destructor unsets the variable instead of restoring it.
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace lumacast::test
