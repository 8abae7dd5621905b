// Small helpers for the core module's tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace zol::core::test {

struct TempDir {
  std::string path;
  TempDir() {
    char t[] = "/tmp/zol-core-XXXXXX";
    path = ::mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string sub(const std::string& name) const { return path + "/" + name; }
  std::string mkdir(const std::string& name) const {
    std::string p = sub(name);
    ::mkdir(p.c_str(), 0755);
    return p;
  }
  std::string put(const std::string& name, const std::string& text, int mode = 0644) const {
    std::string p = sub(name);
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p;
  }
};

inline std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline int fileMode(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? int(st.st_mode & 07777) : -1;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      ::setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace zol::core::test
