// A fresh temporary directory for one test, removed with everything in it
// when the object goes.
#pragma once

#include <string>
#include <string_view>

namespace zol::testing {

class TempDir {
 public:
  // /tmp/PREFIX-XXXXXX, mode 0700. Throws std::system_error when it cannot
  // be made, so that no test runs against a directory that is not there.
  explicit TempDir(std::string_view prefix = "zol-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string path;

  // PATH/NAME (not created).
  std::string file(std::string_view name) const;
  // Creates the directory PATH/NAME and returns its path.
  std::string mkdir(std::string_view name, int mode = 0755) const;
  // Writes TEXT to PATH/NAME with MODE and returns its path.
  std::string put(std::string_view name, std::string_view text, int mode = 0644) const;
};

// Names, modes, sizes, times and contents of everything in dir ("" when it
// is missing): two equal snapshots mean nothing in it changed.
std::string Snapshot(const std::string& dir);

}  // namespace zol::testing
