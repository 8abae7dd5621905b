/*
 * Answers questions about processes and threads by reading /proc, and finds a free port by asking
 * the kernel. The child lists share one walk over /proc that hands each process's state and parent
 * to a callback. Nothing here waits for a child, so looking does not reap it.
 */
#include "procs.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zol::testing {

namespace {

// pid -> (state, ppid) for every process we can read.
template <class F>
void eachProcess(F f) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    char* end;
    long pid = std::strtol(e->d_name, &end, 10);
    // Skips names that are not wholly numeric, such as "self".
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "pid (comm) S ppid ...": comm may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    // Also covers a process that ended during the walk: its stat reads as empty.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    f(pid_t(pid), state, pid_t(ppid));
  }
  ::closedir(d);
}

}  // namespace

std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  eachProcess([&](pid_t pid, char state, pid_t ppid) {
    if (ppid == self && state == 'Z') out.push_back(pid);
  });
  return out;
}

std::vector<pid_t> childProcesses() {
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  eachProcess([&](pid_t pid, char, pid_t ppid) {
    if (ppid == self) out.push_back(pid);
  });
  return out;
}

int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and ".."; each other entry is one thread.
      if (e->d_name[0] != '.') n++;
    }
    ::closedir(d);
  }
  return n;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port makes bind pick a free one, which getsockname then reads back.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Signal 0 only tests that the pid exists, which a zombie passes too, so the state is checked as
// well. In "12 (sh) Z 1" the parenthesis is at 6 and the state at 8.
bool alive(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(st, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

}  // namespace zol::testing
