#pragma once
// Files for tests: a private temporary directory, whole-file reads and writes,
// a directory's names and a tree's contents to tell whether it changed, and an
// environment variable set for one scope.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace lumacast::test {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The whole file; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// The whole file, or nullopt when it cannot be opened.
std::optional<std::string> read_file_if_any(const std::filesystem::path& path);
// Everything left to read from `fd`, up to its end or an error.
std::string read_to_end(int fd);
// Writes `text` as the whole file, making its directories first.
void write_file(const std::filesystem::path& path, const std::string& text);

// The names in `dir`, sorted.
std::vector<std::string> names_in(const std::filesystem::path& dir);

// Every file and link under `root` with its contents ("/" for a directory,
// "-> target" for a link).
std::map<std::string, std::string> snapshot(const std::filesystem::path& root);

// Folders that another user could have filled, each made at `dir`: owned by
// another user, writable by everyone, or a link to a folder owned by another
// user (made beside `dir`).
enum class ForeignFolder { other_owner, writable_by_others, link_to_other_owner };
inline constexpr ForeignFolder kForeignFolders[] = {ForeignFolder::other_owner,
                                                    ForeignFolder::writable_by_others,
                                                    ForeignFolder::link_to_other_owner};
const char* foreign_folder_name(ForeignFolder kind);
// False when the folder could not be given away (giving one away needs root).
bool make_foreign_folder(const std::filesystem::path& dir, ForeignFolder kind);

// Runs `read` on a thread of its own and answers whether it ended within a few
// seconds. If it did not, the FIFO at `fifo` gets a writer for a moment, which
// lets an open waiting on it go on, so that the test ends with a failure
// instead of hanging.
bool ends_without_a_writer(const std::filesystem::path& fifo, const std::function<void()>& read);

// The permission bits of everything under `root` but links, by relative path.
std::map<std::string, unsigned> modes_in(const std::filesystem::path& root);

class ScopedEnv {
 public:
  // A null `value` unsets the variable for the scope.
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace lumacast::test
