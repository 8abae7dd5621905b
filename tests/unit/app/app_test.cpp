/*
 * Tests the command line from flag parsing to exit codes and printed text. Parsing is tried on an
 * App of its own, the mapping from errors to codes on hand-made results, and whole runs through
 * run(), whose help text is compared with a golden file. Output is checked by capturing file
 * descriptors 1 and 2 around a call, so results are carried out of the capturing lambdas through
 * variables outside them.
 */
#include "app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capture.h"
#include "scrub/scrub.h"
#include "store/store.h"

namespace zol {
namespace {

using testing::captureFd;

// Holds copies of what a test wants to see, since the App and its flag set are gone when parse
// returns. silentCode has a meaning only when ok is false.
struct Parsed {
  bool ok;
  int silentCode;
  std::vector<std::string> positional;
  bool json;
  std::string dataDir;
};

// The flags of a command like `landing add`: a text flag and a boolean.
Parsed parse(const std::vector<std::string>& args) {
  App app;
  auto fs = app.FlagSet("landing");
  std::string name;
  bool back = false;
  fs->String(&name, "name", "", "landing name");
  fs->Bool(&back, "back", false, "after");
  Parsed p{};
  // Failed parses print a message and the flag list; the capture keeps that out of the test
  // output, and its text is dropped here.
  captureFd(2, [&] {
    auto r = app.ParseArgs(*fs, args);
    p.ok = r.has_value();
    // Relies on every parse failure carrying a SilentExit, since the result of the cast is
    // dereferenced without a check.
    if (!r) p.silentCode = as<SilentExit>(r.error())->code;
  });
  p.positional = fs->Args();
  p.json = app.g.json;
  p.dataDir = app.g.dataDir;
  return p;
}

TEST(ParseArgs, FlagsAnywhere) {
  // Flags are found on both sides of positional words. "--" is dropped and ends the flags, but a
  // lone "-" ends them too and stays as a word: {"add", "-", "--json"} keeps all three words and
  // leaves json false.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> positional;
    bool json;
  } cases[] = {
      {"flag first", {"--json", "list"}, {"list"}, true},
      {"flag last", {"list", "--json"}, {"list"}, true},
      {"flag between", {"remove", "--json", "3"}, {"remove", "3"}, true},
      {"after positional pair", {"remove", "3", "--json"}, {"remove", "3"}, true},
      {"terminator keeps dash argument", {"add", "--", "-x"}, {"add", "-x"}, false},
      {"lone dash ends flags", {"add", "-", "--json"}, {"add", "-", "--json"}, false},
      {"global value after command word", {"--data-dir=/a", "x", "--data-dir", "/b"}, {"x"}, false},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    // Stops at the first case that fails to parse, as the fields compared below would say little
    // then.
    ASSERT_TRUE(p.ok) << c.label;
    EXPECT_EQ(p.positional, c.positional) << c.label;
    EXPECT_EQ(p.json, c.json) << c.label;
  }
}

// Every word after "--" is positional exactly as typed, also when it looks
// like a flag and whatever stands before it; no flag is set from it.
TEST(ParseArgs, TerminatorEndsFlags) {
  // In the last case --name consumes the "--" as its value, so parsing goes on: "x" is positional
  // and the --json after it is still a flag, hence true.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    std::vector<std::string> positional;
    bool json;
  } cases[] = {
      {"flag-like first word", {"--", "-x"}, {"-x"}, false},
      {"global flag with a value", {"--", "--data-dir=/victim"}, {"--data-dir=/victim"}, false},
      {"global flag and its value word", {"--", "--data-dir", "/victim", "--json"},
       {"--data-dir", "/victim", "--json"}, false},
      {"plain word first, flag-like after", {"--", "HK", "--json"}, {"HK", "--json"}, false},
      {"after a positional word", {"add", "--", "x", "--data-dir=/victim"}, {"add", "x", "--data-dir=/victim"},
       false},
      {"flags before it still count", {"--json", "add", "--", "--json"}, {"add", "--json"}, true},
      {"help flag is a word", {"--", "-h"}, {"-h"}, false},
      {"a second terminator is a word", {"--", "a", "--", "-b"}, {"a", "--", "-b"}, false},
      {"number stays a word", {"--", "3"}, {"3"}, false},
      // A text flag takes "--" as its value: that is no terminator.
      {"terminator as a flag value", {"--name", "--", "x", "--json"}, {"x"}, true},
  };
  for (const auto& c : cases) {
    Parsed p = parse(c.args);
    ASSERT_TRUE(p.ok) << c.label;
    EXPECT_EQ(p.positional, c.positional) << c.label;
    EXPECT_EQ(p.json, c.json) << c.label;
    // Each --data-dir in the table stands after the terminator, so a value here would mean that a
    // positional word had been taken as a flag.
    EXPECT_EQ(p.dataDir, "") << c.label;
  }
}

TEST(ParseArgs, FailuresAreSilentExits) {
  EXPECT_EQ(parse({"--nope"}).silentCode, 1);
  EXPECT_EQ(parse({"-h"}).silentCode, 0);
  EXPECT_EQ(parse({"list", "--help"}).silentCode, 0);
  // The terminator does not excuse an unknown flag that stands before it.
  EXPECT_EQ(parse({"list", "--nope", "--", "x"}).silentCode, 1);
}

TEST(ParseArgs, CommandFlagErrorPrintsMessageAndFlagList) {
  App app;
  auto fs = app.FlagSet("node");
  std::string err = captureFd(2, [&] { (void)app.ParseArgs(*fs, {"list", "--bogus"}); });
  // rfind with position 0 can only match at the start, so this is a prefix test. The flag was
  // typed with two dashes and is reported with one.
  EXPECT_EQ(err.rfind("flag provided but not defined: -bogus\nUsage of zol-cli node:\n", 0), 0u) << err;
  // The test adds no flags itself: FlagSet("node") brings both the global -data-dir and the node
  // command's own -no-tags.
  EXPECT_NE(err.find("  -data-dir string\n"), std::string::npos);
  EXPECT_NE(err.find("  -no-tags\n"), std::string::npos);
}

TEST(ExitCode, Table) {
  // A silent exit keeps its own code and prints nothing, even when wrapped in another error. "Not
  // logged in" gives 2, also from inside a wrapped chain, a needed code gives 3 and other errors
  // give 1.
  struct Case {
    const char* label;
    Result<void> r;
    int code;
    std::string err;
  } cases[] = {
      {"success", {}, 0, ""},
      {"plain error", fail(Error::New("boom")), 1, "error: boom\n"},
      {"silent zero", fail(Error::Wrap("x", silentExit(0))), 0, ""},
      {"silent one", fail(silentExit(1)), 1, ""},
      {"not logged in wrapped",
       fail(errorf("subscription download failed (%v); session expired: %w", Error::New("401"),
                   store::ErrNotLoggedIn)),
       2, "error: subscription download failed (401); session expired: " + store::ErrNotLoggedIn.message() + "\n"},
      {"need code", fail(Error::WithPayload("verification code required", NeedCode{})), 3,
       "error: verification code required\n"},
  };
  for (auto& c : cases) {
    // Starts at a value no case expects, so a code that was never assigned cannot pass for
    // success.
    int code = -1;
    std::string err = captureFd(2, [&] { code = exitCode(c.r); });
    EXPECT_EQ(code, c.code) << c.label;
    EXPECT_EQ(err, c.err) << c.label;
  }
}

TEST(ExitCode, RedactsRegisteredSecret) {
  scrub::Register("s3cr3t-token-value");
  // The message has to go through the scrubber before it is printed, as an error text may contain
  // a secret.
  std::string err = captureFd(2, [&] { exitCode(fail(Error::New("bad s3cr3t-token-value here"))); });
  EXPECT_EQ(err, "error: bad [redacted] here\n");
}

struct RunOut {
  int code;
  std::string out, err;
};
// Nests the two captures so that standard output and standard error are kept apart during one and
// the same run.
RunOut runArgs(const std::vector<std::string>& args) {
  RunOut r{};
  r.err = captureFd(2, [&] { r.out = captureFd(1, [&] { r.code = run(args); }); });
  return r;
}

std::string golden() {
  // The path is a macro that has to be defined when the test is built. A file that cannot be
  // opened gives an empty string, which the caller checks before comparing.
  std::ifstream f(USAGE_GOLDEN);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(Run, UsageVersionAndUnknown) {
  const std::string usage = golden();
  ASSERT_FALSE(usage.empty());
  // Help that was asked for goes to standard output with code 0; the same text after a mistake
  // goes to standard error with code 1. An unknown command is set off from the usage by a blank
  // line, a flag error is not. The byte 0xff in a command name is printed as the escape \xff, and
  // "--help" after the terminator still works as a command word.
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int code;
    std::string out, err;
  } cases[] = {
      {"no arguments", {}, 1, "", usage},
      {"-h", {"-h"}, 0, usage, ""},
      {"--help", {"--help"}, 0, usage, ""},
      {"help word", {"help"}, 0, usage, ""},
      {"help after terminator", {"--", "--help"}, 0, usage, ""},
      {"unknown word", {"frobnicate"}, 1, "", "error: unknown command \"frobnicate\"\n\n" + usage},
      {"unknown invalid utf8", {"a\xff"}, 1, "", "error: unknown command \"a\\xff\"\n\n" + usage},
      {"case-sensitive", {"Version"}, 1, "", "error: unknown command \"Version\"\n\n" + usage},
      {"bad global flag", {"--bogus", "version"}, 1, "", "error: flag provided but not defined: -bogus\n" + usage},
      {"bad global bool", {"--json=yes", "version"}, 1, "",
       "error: invalid boolean value \"yes\" for -json: parse error\n" + usage},
      {"missing flag value", {"--data-dir"}, 1, "", "error: flag needs an argument: -data-dir\n" + usage},
  };
  for (const auto& c : cases) {
    RunOut r = runArgs(c.args);
    EXPECT_EQ(r.code, c.code) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
  }
}

}  // namespace
}  // namespace zol
