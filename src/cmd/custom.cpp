// The checks of the rule and landing commands.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/exec.h"
#include "base/strings.h"
#include "brand/brand.h"
#include "console.h"
#include "cmd/custom.h"
#include "patch/patch.h"
#include "store/store.h"

namespace zol::cmd {

namespace {

// Checks and normalizes what was typed for a rule or a landing node and returns the value the
// commands go on to store; nothing in this code writes to the store. The checks stand alone and
// stop at the first bad field with a message naming the flag or value. A name missing from the
// subscription is only a warning, and only when a subscription is cached. For landing YAML,
// readLandingYAML picks the source, readUpTo reads it under the limit below, and trimLandingYAML
// cuts the result before it is returned.
constexpr size_t kMaxLandingYAML = 64 << 10;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

bool contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// Reads until end of input or until max bytes are in; an error is the
// system's text.
Result<std::string> readUpTo(int fd, size_t max) {
  std::string out;
  char buf[8192];
  while (out.size() < max) {
    // The request shrinks to what is still allowed, so out never exceeds max. With max 65537,
    // eight full reads bring 65536 bytes and the ninth asks for one.
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      // A signal arrived before any data did; nothing is lost, so the read is simply repeated.
      if (errno == EINTR) continue;
      return fail(Error::New(errnoText(errno)));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

}  // namespace

// ---- checks ----

Result<store::Rule> ruleFromFlags(std::string_view type, std::string_view payload, std::string_view target,
                                  bool back) {
  store::Rule r;
  r.Type = toUpperASCII(trimSpace(type));
  r.Payload = std::string(trimSpace(payload));
  r.Target = std::string(trimSpace(target));
  r.Front = !back;
  // The trimmed, upper-cased type is what is checked, while the message quotes it as typed.
  if (!patch::ValidRuleType(r.Type)) {
    std::vector<std::string> allowed(patch::ruleTypes.begin(), patch::ruleTypes.end());
    return failf("invalid --type %q (allowed: %s)", type, joinStrings(allowed, ", "));
  }
  // Runs on the trimmed values, so a payload of spaces alone counts as missing.
  auto bad = [](const std::string& s) { return s.empty() || s.find_first_of(",\r\n") != std::string::npos; };
  if (bad(r.Payload)) return failf("--payload is required and must not contain commas or newlines");
  if (bad(r.Target)) return failf("--target is required and must not contain commas or newlines");
  return r;
}

Result<size_t> ruleIndex(std::string_view arg, size_t count) {
  // The cast comes before the subtraction: with no rules the message reads 0..-1 instead of a
  // wrapped unsigned number.
  auto invalid = [&] { return failf("invalid rule index %q (0..%d)", arg, int64_t(count) - 1); };
  std::string_view digits = arg;
  // from_chars accepts a minus but no plus, so one plus is taken off by hand; "+2" becomes 2 and
  // "++2" is refused.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty() || digits[0] == '+') return invalid();
  int64_t i = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i, 10);
  // Parsing must reach the end of the argument, which refuses "3x"; a number too large for int64_t
  // sets ec.
  if (ec != std::errc() || end != digits.data() + digits.size()) return invalid();
  // The negative test has to come first, since the cast would turn -1 into a huge value. With
  // count 3, the indexes 0 to 2 pass.
  if (i < 0 || uint64_t(i) >= count) return invalid();
  return size_t(i);
}

bool SubscriptionNames::hasNode(std::string_view name) const { return contains(nodes, name); }
bool SubscriptionNames::hasGroup(std::string_view name) const { return contains(groups, name); }

Result<void> checkRelay(const SubscriptionNames& sub, std::string_view relay) {
  if (hasLineBreak(relay)) return failf("--relay must not contain newlines");
  // An empty relay means a direct connection and needs no lookup. Without a cached subscription
  // there is nothing to compare with, so no warning is given.
  if (!relay.empty() && sub.known && !sub.hasNode(relay))
    warnf("relay %q is not in the subscription; the landing node will connect directly until it is", relay);
  return {};
}

Result<Placement> checkPosition(const SubscriptionNames& sub, std::string_view position, std::string_view after) {
  std::string pos(trimSpace(position));
  std::string anchor(trimSpace(after));
  if (!patch::ValidPosition(pos)) return failf("--position must be one of end, top, after (got %q)", pos);
  if (pos == "after") {
    if (anchor.empty() || hasLineBreak(anchor))
      return failf("--after NODE is required with --position after (see: %s node list)", brand::CLIName);
    // Looks for a tolerant match, not only an exact one, before warning. The anchor is kept as
    // typed, not replaced by the name it resolved to.
    if (sub.known && patch::ResolveName(anchor, sub.nodes).empty())
      warnf("node %q is not in the subscription; the landing node goes to the end of the list until it is", anchor);
    return Placement{"after", anchor};
  }
  if (pos == "top") return Placement{"top", ""};
  // The end of the list is stored as an empty position. Here and for "top" a given --after is
  // dropped.
  return Placement{};
}

bool landingNameCollides(const SubscriptionNames& sub, std::string_view name) {
  // The core's own names are refused even when no subscription is cached; the other names can only
  // be compared when one is.
  if (name == "DIRECT" || name == "REJECT" || name == "GLOBAL") return true;
  return sub.known && (sub.hasNode(name) || sub.hasGroup(name));
}

// The result is a view into text, so text must outlive it; readLandingYAML copies it into a new
// string before its buffer goes away.
std::string_view trimLandingYAML(std::string_view text) {
  // Indentation is part of the first line: only whole blank lines go at the
  // start, and white space at the end.
  size_t start = 0;
  // start moves only past a line break, so the indentation of the first line with content
  // survives. "\n \n  type: x\n" becomes "  type: x". Blank text without a line break leaves start
  // at 0 and is caught by the search from the end.
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c == '\n') start = i + 1;
    else if (c != ' ' && c != '\t' && c != '\r' && c != '\v' && c != '\f') break;
  }
  std::string_view rest = text.substr(start);
  size_t end = rest.find_last_not_of(" \t\r\n\v\f");
  return end == std::string_view::npos ? std::string_view() : rest.substr(0, end + 1);
}

Result<std::string> readLandingYAML(const std::string& file, bool fromStdin) {
  if (fromStdin && !file.empty()) return failf("use either --yaml-file or --yaml-stdin");
  if (!fromStdin && file.empty()) return failf("--yaml-file F or --yaml-stdin is required");
  // One byte more than allowed tells a full-size text from a longer one.
  Result<std::string> text;
  if (fromStdin) {
    // Nothing before this point of the landing command reads standard input,
    // so the line reader of the prompts holds no buffered bytes of it.
    text = readUpTo(0, kMaxLandingYAML + 1);
  } else {
    // O_NONBLOCK: a FIFO or a device must not hold the command up; only a
    // regular file is read.
    int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(errorf("read landing yaml: %w", errorf("open %s: %s", file, errnoText(errno))));
    struct stat sb;
    // fstat looks at the descriptor already open, so the file that is checked is the file that is
    // read, even if the path is replaced in between.
    if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
      ::close(fd);
      return failf("read landing yaml: %s is not a regular file", file);
    }
    text = readUpTo(fd, kMaxLandingYAML + 1);
    ::close(fd);
    if (!text) text = fail(errorf("read %s: %w", file, text.error()));
  }
  if (!text) return fail(errorf("read landing yaml: %w", text.error()));
  // Measured before trimming, so blank lines and trailing white space count towards the limit:
  // 65536 bytes pass, 65537 do not.
  if (text->size() > kMaxLandingYAML) return failf("landing yaml too large (max 64 KiB)");
  std::string_view trimmed = trimLandingYAML(*text);
  if (trimmed.empty()) return failf("landing yaml is empty");
  return std::string(trimmed) + "\n";
}

}  // namespace zol::cmd
