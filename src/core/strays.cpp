// Cores that no pid file names: a start killed (or a power cut) between
// launching the core and writing its pid file leaves one holding the ports.
// Only its command line tells whose it is.
#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "base/file.h"
#include "core/internal.h"

namespace zol::core {

std::vector<std::string> cmdlineArgs(pid_t pid) {
  std::string text;
  if (!readWholeFile(sprintf("/proc/%d/cmdline", pid), text)) return {};
  std::vector<std::string> args;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text, start, end - start);
    start = end + 1;
  }
  return args;
}

bool strayOwned(pid_t pid, const std::string& dataDir) {
  // With nothing but the command line to go by, the directory is the value
  // of -d itself, as Start passes it (however either is spelled): a core of
  // another data directory whose path merely starts with this one
  // (/etc/zol2) is not ours. Owned reads the command line first, which rules
  // out nearly every process of the system.
  return Owned(pid, dataDir) && Alive(pid);
}

std::vector<pid_t> FindStrayCores(const std::string& dataDir) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* e = ::readdir(proc)) {
    std::string_view name = e->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    long v = std::strtol(e->d_name, nullptr, 10);
    if (v <= 0 || v > INT32_MAX) continue;
    if (strayOwned(pid_t(v), dataDir)) out.push_back(pid_t(v));
  }
  ::closedir(proc);
  return out;
}

}  // namespace zol::core
