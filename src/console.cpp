#include "console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "scrub/scrub.h"

namespace zol {
namespace {

void writeAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    off += size_t(n);
  }
}

template <class J>
Result<void> printAny(const J& v) {
  auto text = writeJSON(v);
  if (!text) return fail(text.error());
  writeLine(1, *text);
  return {};
}

// The one buffered reader over standard input (4096 bytes).
struct StdinReader {
  char buf[4096];
  size_t pos = 0, len = 0;
  bool eof = false;

  // Appends up to and including the next newline; false when nothing was read.
  Result<std::string> line() {
    std::string out;
    bool any = false;
    while (true) {
      if (pos == len) {
        if (eof) break;
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (any) break;
          return failf("read standard input: %s", std::strerror(errno));
        }
        if (n == 0) {
          eof = true;
          break;
        }
        pos = 0;
        len = size_t(n);
      }
      char* nl = static_cast<char*>(std::memchr(buf + pos, '\n', len - pos));
      size_t take = nl ? size_t(nl - (buf + pos)) + 1 : len - pos;
      out.append(buf + pos, take);
      pos += take;
      any = true;
      if (nl) break;
    }
    if (!any) return fail(Error::New("EOF"));
    return out;
  }
};

StdinReader& stdinReader() {
  static StdinReader r;
  return r;
}

std::string chomp(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

void writeRedacted(int fd, std::string_view text) { writeAll(fd, scrub::Text(text)); }

void writeLine(int fd, std::string_view text) {
  std::string s = scrub::Text(text);
  s += '\n';
  writeAll(fd, s);
}

Result<void> printJSON(const ojson& v) { return printAny(v); }
Result<void> printJSON(const json& v) { return printAny(v); }

std::string humanBytes(int64_t n) {
  if (n < 1024) return sprintf("%d B", n);
  int64_t div = 1024;
  int exp = 0;
  for (int64_t m = n / 1024; m >= 1024 && exp < 5; m /= 1024) {
    div *= 1024;
    exp++;
  }
  return sprintf("%.1f %cB", double(n) / double(div), "KMGTPE"[exp]);
}

Result<std::string> readLine() {
  auto l = stdinReader().line();
  if (!l) return l;
  return chomp(std::move(*l));
}

Result<std::string> promptLine(std::string_view prompt) {
  writeRedacted(2, prompt);
  return readLine();
}

Result<std::string> readPassword(std::string_view prompt) {
  if (!::isatty(0)) return readLine();
  // Echo goes off before the prompt shows, so nothing typed early is echoed.
  termios old{};
  bool restore = false;
  if (::tcgetattr(0, &old) == 0) {
    termios noecho = old;
    noecho.c_lflag &= ~tcflag_t(ECHO);
    noecho.c_lflag |= ICANON;
    restore = ::tcsetattr(0, TCSANOW, &noecho) == 0;
  }
  writeRedacted(2, prompt);
  auto l = stdinReader().line();
  if (restore) ::tcsetattr(0, TCSANOW, &old);
  writeAll(2, "\n");
  if (!l) return l;
  return chomp(std::move(*l));
}

}  // namespace zol
