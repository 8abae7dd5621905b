#include "console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/quote.h"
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

// The JSON writer escapes C0 already; DEL and C1 are legal inside JSON
// strings but not harmless on a terminal, so they get \u escapes too. Both
// can only stand inside strings, so the text stays the same JSON value.
std::string jsonTerminalSafe(const std::string& s) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      unsigned char r = static_cast<unsigned char>(s[++i]);
      out += "\\u00";
      out += hex[r >> 4];
      out += hex[r & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

template <class J>
Result<void> printAny(const J& v) {
  auto text = writeJSON(v);
  if (!text) return fail(text.error());
  std::string s = jsonTerminalSafe(scrub::Text(*text));
  s += '\n';
  writeAll(1, s);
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

namespace {

// Whether the character at i of s is shown escaped; n: its length in bytes,
// code: the value written as \xHH.
[[gnu::always_inline]] inline bool escaped(std::string_view s, size_t i, bool keepLayout, size_t& n, unsigned& code) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  n = 1;
  code = c;
  if (c >= 0x20 && c < 0x7F) return false;
  if (c < 0x80) return !(keepLayout && (c == '\n' || c == '\t'));
  char32_t r = decodeRune(s, i, &n);
  // C1 as a character, or as a lone byte that an 8-bit terminal reads as one.
  if (n == 2 && r >= 0x80 && r <= 0x9F) {
    code = unsigned(r);
    return true;
  }
  return n == 1 && c <= 0x9F;
}

}  // namespace

void appendEscapedControls(std::string& out, std::string_view s, bool keepLayout) {
  static const char hex[] = "0123456789abcdef";
  size_t kept = 0;  // the start of the bytes that go out as they are, not copied yet
  for (size_t i = 0, n; i < s.size(); i += n) {
    unsigned b;
    if (!escaped(s, i, keepLayout, n, b)) continue;
    out.append(s.data() + kept, i - kept);
    out += "\\x";
    out += hex[(b >> 4) & 15];
    out += hex[b & 15];
    kept = i + n;
  }
  out.append(s.data() + kept, s.size() - kept);
}

std::string escapeControls(std::string_view s, bool keepLayout) {
  std::string out;
  out.reserve(s.size());
  appendEscapedControls(out, s, keepLayout);
  return out;
}

std::string escapeControls(std::string&& s, bool keepLayout) {
  // Most text has nothing to escape: then it goes out as it came, uncopied.
  for (size_t i = 0, n; i < s.size(); i += n) {
    unsigned b;
    if (escaped(s, i, keepLayout, n, b)) return escapeControls(std::string_view(s), keepLayout);
  }
  return std::move(s);
}

void writeRedacted(int fd, std::string_view text) { writeAll(fd, escapeControls(scrub::Text(text), true)); }
void writeRedacted(int fd, std::string&& text) { writeAll(fd, escapeControls(scrub::Text(std::move(text)), true)); }

ProgressLine::ProgressLine(bool on) : on_(on && ::isatty(2) == 1) {}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Show(std::string_view text) {
  if (!on_) return;
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  if (drawn_ && now - last_ < std::chrono::milliseconds(100)) return;
  last_ = now;
  drawn_ = true;
  writeAll(2, "\r\x1b[K" + escapeControls(scrub::Text(text), false));
}

void ProgressLine::Clear() {
  if (!on_) return;
  std::lock_guard lk(mu_);
  if (!drawn_) return;
  drawn_ = false;
  writeAll(2, "\r\x1b[K");
}

void writeLine(int fd, std::string_view text) {
  // One call, one line: a line feed or tab inside a value cannot start a
  // line of its own or shift the columns.
  std::string s = escapeControls(scrub::Text(text), false);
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
