// The checks of the rule and landing commands: typed rules, indexes,
// relays, positions, names and the landing YAML source.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "capture.h"
#include "tempdir.h"
#include "cmd/custom.h"
#include "runtime/runtime.h"
#include "patch/patch.h"

namespace zol {
namespace {

using namespace cmd;

// The refusal cases below compare the whole message, so this list must keep the order and
// separators that the command prints. RULE-SET is absent, and a case below expects its refusal.
const std::string kAllowed =
    "DOMAIN, DOMAIN-SUFFIX, DOMAIN-KEYWORD, DOMAIN-REGEX, IP-CIDR, IP-CIDR6, GEOIP, GEOSITE, SRC-IP-CIDR, "
    "DST-PORT, SRC-PORT, PROCESS-NAME";

// Only the type is upper-cased. Payload and target lose their outer blanks but keep their case:
// "Curl" stays "Curl", and "proxy" does not become "Proxy".
TEST(RuleFromFlags, AcceptsTrimmedUpperCasedRules) {
  struct Case {
    const char* name;
    const char* type;
    const char* payload;
    const char* target;
    bool back;
    store::Rule want;
  };
  const Case cases[] = {
      {"lower-case type", "domain-suffix", "example.com", "Proxy", false,
       {"DOMAIN-SUFFIX", "example.com", "Proxy", true}},
      {"blanks trimmed", " ip-cidr ", " 10.0.0.0/8 ", "\tDIRECT ", true, {"IP-CIDR", "10.0.0.0/8", "DIRECT", false}},
      {"mixed case kept in payload and target", "Process-Name", "Curl", "proxy", false,
       {"PROCESS-NAME", "Curl", "proxy", true}},
  };
  for (const auto& c : cases) {
    auto r = ruleFromFlags(c.type, c.payload, c.target, c.back);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// Fields are checked in the order type, payload, target, and the first bad one alone is reported:
// "nope" with an empty payload and target names just the type. A payload of two blanks counts as
// missing, since outer blanks do not count.
TEST(RuleFromFlags, RefusesBadFieldsWithTheFirstProblem) {
  const std::string payloadMsg = "--payload is required and must not contain commas or newlines";
  const std::string targetMsg = "--target is required and must not contain commas or newlines";
  struct Case {
    const char* name;
    std::string type, payload, target;
    std::string want;
  };
  const Case cases[] = {
      {"unknown type quoted as typed", " dommain ", "a.com", "DIRECT",
       "invalid --type \" dommain \" (allowed: " + kAllowed + ")"},
      {"empty type", "", "a.com", "DIRECT", "invalid --type \"\" (allowed: " + kAllowed + ")"},
      {"rule-set is not offered", "RULE-SET", "x", "DIRECT", "invalid --type \"RULE-SET\" (allowed: " + kAllowed + ")"},
      {"type checked before payload", "nope", "", "", "invalid --type \"nope\" (allowed: " + kAllowed + ")"},
      {"empty payload", "DOMAIN", "  ", "DIRECT", payloadMsg},
      {"comma in payload", "DOMAIN", "a.com,no-resolve", "DIRECT", payloadMsg},
      {"line feed in payload", "DOMAIN", "a.com\nMATCH", "DIRECT", payloadMsg},
      {"carriage return in payload", "DOMAIN", "a\r.com", "DIRECT", payloadMsg},
      {"empty target", "DOMAIN", "a.com", "", targetMsg},
      {"comma in target", "DOMAIN", "a.com", "DIRECT,extra", targetMsg},
      {"line break in target", "DOMAIN", "a.com", "DIR\nECT", targetMsg},
  };
  for (const auto& c : cases) {
    auto r = ruleFromFlags(c.type, c.payload, c.target, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

// Indexes start at 0, so of 3 rules 0 to 2 are accepted. One leading sign is allowed, which makes
// "-0" the same as 0, and so are leading zeros: "007" is 7. Blanks, a second sign, trailing
// characters and numbers too large to hold are refused.
TEST(RuleIndex, ReadsDecimalIndexesInsideTheList) {
  struct Case {
    const char* arg;
    size_t count;
    bool ok;
    size_t want;
  };
  const Case cases[] = {
      {"0", 3, true, 0},
      {"2", 3, true, 2},
      {"+1", 3, true, 1},
      {"007", 8, true, 7},
      {"3", 3, false, 0},   // equal to the number of rules
      {"-1", 3, false, 0},  // negative
      {"-0", 3, true, 0},
      {"0", 0, false, 0},   // no rules at all
      {"", 3, false, 0},
      {"x", 3, false, 0},
      {"1x", 3, false, 0},
      {" 1", 3, false, 0},
      {"1.0", 3, false, 0},
      {"++1", 3, false, 0},
      {"+-1", 3, false, 0},
      {"0x1", 3, false, 0},
      {"99999999999999999999999", 3, false, 0},  // does not fit
  };
  for (const auto& c : cases) {
    auto r = ruleIndex(c.arg, c.count);
    EXPECT_EQ(bool(r), c.ok) << "index \"" << c.arg << "\" of " << c.count;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << c.arg;
    }
    if (!r) {
      // The count is made signed before 1 is taken off. With no rules the unsigned subtraction
      // would wrap round to a huge number, while the expected text ends in (0..-1).
      EXPECT_EQ(r.error().message(),
                "invalid rule index \"" + std::string(c.arg) + "\" (0.." + std::to_string(int64_t(c.count) - 1) + ")");
    }
  }
}

// Only the first node has a flag in front of its name, so the cases can use "HK 01" to tell a
// tolerant match from an exact one. Passing {} instead of this stands for no cached subscription.
SubscriptionNames sample() {
  return {.known = true, .nodes = {"🇭🇰 HK 01", "JP 02", "US 03"}, .groups = {"Proxy", "Auto"}};
}

// An anchor missing from the subscription is no error: the placement is stored as asked and a
// warning goes to stderr. Position end is stored as an empty string, and the anchor is kept only
// with position after, so "top" with "JP 02" stores no anchor.
TEST(CheckPosition, GivesTheStoredFormAndWarnsAboutMissingAnchors) {
  struct Case {
    const char* name;
    const char* position;
    const char* after;
    SubscriptionNames sub;
    std::string err;   // "" when accepted
    Placement want;
    std::string warning;
  };
  const std::string anchorMsg = "--after NODE is required with --position after (see: zol-cli node list)";
  const std::string gone =
      "warning: node \"SG 09\" is not in the subscription; the landing node goes to the end of the list until it is\n";
  // Position words are trimmed but not case-folded. A refusal quotes the trimmed word, "first" for
  // " first ", whereas a bad rule type is quoted with its blanks. "HK 01" finds the flagged node,
  // yet is stored as typed and not as the full name.
  const Case cases[] = {
      {"empty is the end", "", "JP 02", sample(), "", {}, ""},
      {"end is stored empty", " end ", "JP 02", sample(), "", {}, ""},
      {"top drops the anchor", "top", "JP 02", sample(), "", {"top", ""}, ""},
      {"after a node", "after", " JP 02 ", sample(), "", {"after", "JP 02"}, ""},
      {"after a node without its tag", "after", "HK 01", sample(), "", {"after", "HK 01"}, ""},
      {"after a missing node warns", "after", "SG 09", sample(), "", {"after", "SG 09"}, gone},
      {"no warning when nothing is cached", "after", "SG 09", {}, "", {"after", "SG 09"}, ""},
      {"after without anchor", "after", "  ", sample(), anchorMsg, {}, ""},
      {"anchor with a line break", "after", "JP\n02", sample(), anchorMsg, {}, ""},
      {"unknown word", " first ", "", sample(), "--position must be one of end, top, after (got \"first\")", {}, ""},
      {"upper case is not a position", "TOP", "", sample(), "--position must be one of end, top, after (got \"TOP\")",
       {}, ""},
  };
  for (const auto& c : cases) {
    // Declared outside the lambda because captureFd hands back only the captured text; the result
    // has to get out through the reference capture.
    Result<Placement> r;
    std::string err = testing::captureFd(2, [&] { r = checkPosition(c.sub, c.position, c.after); });
    EXPECT_EQ(err, c.warning) << c.name;
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->position, c.want.position) << c.name;
    EXPECT_EQ(r->after, c.want.after) << c.name;
  }
}

// A relay must equal a node name exactly, unlike the anchor of a position: "HK 01" does not stand
// for the flagged node and brings a warning, yet it is accepted. A line break is refused even at
// the very end and even with nothing cached.
TEST(CheckRelay, RefusesLineBreaksAndWarnsAboutUnknownRelays) {
  const std::string warn =
      "warning: relay \"HK 01\" is not in the subscription; the landing node will connect directly until it is\n";
  struct Case {
    const char* name;
    std::string relay;
    SubscriptionNames sub;
    bool ok;
    std::string stderrText;
  };
  const Case cases[] = {
      {"exact node name", "JP 02", sample(), true, ""},
      {"empty means direct", "", sample(), true, ""},
      {"loose match is not enough", "HK 01", sample(), true, warn},
      {"unknown without a cache is fine", "HK 01", {}, true, ""},
      {"line break", "JP 02\n", sample(), false, ""},
      {"carriage return, nothing cached", "a\rb", {}, false, ""},
  };
  for (const auto& c : cases) {
    Result<void> r;
    std::string err = testing::captureFd(2, [&] { r = checkRelay(c.sub, c.relay); });
    EXPECT_EQ(bool(r), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), "--relay must not contain newlines") << c.name;
    }
    EXPECT_EQ(err, c.stderrText) << c.name;
  }
}

// The comparison is exact, case included: "global" passes beside GLOBAL, and "HK 01" does not
// collide with the flagged node. Group names count as well as node names, so "Proxy" collides once
// the subscription is known.
TEST(LandingNameCollides, BuiltInNamesAlwaysAndSubscriptionNamesWhenKnown) {
  struct Case {
    const char* name;
    SubscriptionNames sub;
    bool want;
  };
  const Case cases[] = {
      {"GLOBAL", {}, true},   {"DIRECT", {}, true},       {"REJECT", sample(), true},
      {"global", {}, false},  {"global", sample(), false}, {"JP 02", sample(), true},
      {"Proxy", sample(), true}, {"JP 02", {}, false},     {"jp 02", sample(), false},
      {"HK 01", sample(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(landingNameCollides(c.sub, c.name), c.want) << c.name;
}

// The order is reload, then revert if the reload was refused, then reload previous if the revert
// worked. After a failed revert the last step must not run, because what is stored is still the
// refused change and not the previous state.
TEST(CommitChange, RevertsOnlyARefusedChangeAndSaysWhetherTheRevertHappened) {
  const Error refused = Error::New("reload config: controller HTTP 400");
  const Error diskFull = Error::New("write custom_rules.json: no space left on device");
  struct Case {
    const char* name;
    bool reloadOK, revertOK;
    std::string err;  // "" for success
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"accepted", true, true, "", {"reload"}},
      {"refused and put back", false, true, "reload config: controller HTTP 400 (change reverted)",
       {"reload", "revert", "reload previous"}},
      {"refused and the revert failed", false, false,
       "reload config: controller HTTP 400 (revert failed, the change stays stored: write custom_rules.json: no space "
       "left on device)",
       {"reload", "revert"}},
  };
  for (const auto& c : cases) {
    // Each callback notes its own name, so comparing the lists checks the order of the calls and
    // also that no unwanted step ran.
    std::vector<std::string> steps;
    auto r = runtime::CommitChange({
        .reload =
            [&]() -> Result<void> {
              steps.push_back("reload");
              if (c.reloadOK) return {};
              return fail(refused);
            },
        .revert =
            [&]() -> Result<void> {
              steps.push_back("revert");
              if (c.revertOK) return {};
              return fail(diskFull);
            },
        .reloadPrevious = [&] { steps.push_back("reload previous"); },
    });
    EXPECT_EQ(steps, c.steps) << c.name;
    EXPECT_EQ(r ? "" : r.error().message(), c.err) << c.name;
  }
}

class LandingYAMLFile : public ::testing::Test {
 protected:
  zol::testing::TempDir dir{"zol-landing"};
  std::string put(const std::string& name, const std::string& data) { return dir.put(name, data); }
};

// Blank lines at the front are dropped whole, but the indentation of the first line with text
// stays. YAML nesting depends on it: taking two blanks from "  type: ss" alone would put that key
// out of line with server and port.
TEST_F(LandingYAMLFile, SizeLimitBlankTextAndTrimming) {
  const std::string line = "type: ss\n";
  std::string full(65536, ' ');
  // Nine characters replace nine, so full keeps its length of 65536 bytes, the largest size
  // accepted; the case that appends one "x" is then over the limit.
  full.replace(0, line.size(), line);
  struct Case {
    const char* name;
    std::string data;
    std::string want;  // the text, or the error message
    bool ok;
  };
  const Case cases[] = {
      {"blank lines before and white space after go, one newline added", "\n \t\n\r\ntype: ss\nport: 1  \n\n\n",
       "type: ss\nport: 1\n", true},
      {"a mapping indented as a whole keeps its indentation", "\n  type: ss\n  server: a.example\n  port: 1\n",
       "  type: ss\n  server: a.example\n  port: 1\n", true},
      {"exactly 64 KiB", full, "type: ss\n", true},
      {"one byte more", full + "x", "landing yaml too large (max 64 KiB)", false},
      {"much larger", std::string(300000, 'a'), "landing yaml too large (max 64 KiB)", false},
      {"blank lines", "\n \n\t\n\r\n", "landing yaml is empty", false},
      {"empty file", "", "landing yaml is empty", false},
  };
  for (const auto& c : cases) {
    auto r = readLandingYAML(put("y.yaml", c.data), false);
    ASSERT_EQ(bool(r), c.ok) << c.name;
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name;
  }
  // The indented mapping is a landing node as it stands.
  auto indented = readLandingYAML(put("i.yaml", "\n  type: ss\n  server: a.example\n  port: 1\n"), false);
  ASSERT_TRUE(indented);
  auto node = patch::ParseLanding(*indented);
  EXPECT_TRUE(node) << (node ? "" : node.error().message());
}

// An empty file name means that none was given. A file name and fromStdin exclude each other, and
// one of the two is needed. The regular-file check matters for /dev/zero as well: it opens at once
// but reading it never reaches an end.
TEST_F(LandingYAMLFile, SourceErrors) {
  struct Case {
    const char* name;
    std::string file;
    bool fromStdin;
    std::string want;
  };
  const std::string missing = dir.file("missing.yaml");
  const std::string fifo = dir.file("fifo.yaml");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const Case cases[] = {
      {"both sources", put("a.yaml", "type: ss\n"), true, "use either --yaml-file or --yaml-stdin"},
      {"no source", "", false, "--yaml-file F or --yaml-stdin is required"},
      {"missing file", missing, false, "read landing yaml: open " + missing + ": no such file or directory"},
      {"a directory", dir.path, false, "read landing yaml: " + dir.path + " is not a regular file"},
      // A FIFO would wait for a writer for ever; a device is no file either.
      {"a FIFO", fifo, false, "read landing yaml: " + fifo + " is not a regular file"},
      {"a device", "/dev/zero", false, "read landing yaml: /dev/zero is not a regular file"},
  };
  for (const auto& c : cases) {
    auto r = readLandingYAML(c.file, c.fromStdin);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zol
