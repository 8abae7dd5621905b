/*
 * Covers command-line parsing: the accepted spellings, the wording of errors, the help text and
 * repeatable flags. A Fixture registers one flag of each kind, and Parse stores the values in its
 * fields, leaves the unparsed rest in Args and writes errors and usage through the callback into
 * out. The table tests build a new Fixture for each case, so that no value carries over from one
 * to the next.
 */
#include "base/flags.h"

#include <gtest/gtest.h>

namespace zol::flags {
namespace {

// The callback holds this and the flags hold pointers to the fields, so a Fixture must stay where
// it was built. Declaring out before fs means it exists for as long as fs can write to it.
struct Fixture {
  std::string out;
  FlagSet fs{"zol-cli test", [this](std::string_view s) { out += s; }};
  bool json = false;
  std::string name;
  int limit = 0;
  std::vector<std::string> servers;
  Fixture() {
    fs.Bool(&json, "json", false, "JSON output");
    // The word in backquotes names the value in the help: this flag is listed as "-name NAME" and
    // its text reads "node NAME".
    fs.String(&name, "name", "", "node `NAME`");
    fs.Int(&limit, "limit", 0, "how many");
    fs.Multi(&servers, "dns-server", "upstream (repeatable)");
  }
};

// Parsing stops at the first argument that is not a flag, and a lone dash counts as one. Integers
// follow their prefix: 0x10 gives 16 and -010 is octal, giving -8. A bool takes a value only after
// an equals sign, so in "--json false" the word false is left over in rest.
TEST(Flags, AcceptedForms) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool json;
    std::string name;
    int limit;
    std::vector<std::string> rest;
  } cases[] = {
      {"single dash", {"-json", "-name", "a"}, true, "a", 0, {}},
      {"double dash with equals", {"--name=a b", "--limit=0x10"}, false, "a b", 16, {}},
      {"bool with value", {"--json=false", "x"}, false, "", 0, {"x"}},
      {"bool spellings", {"--json=T"}, true, "", 0, {}},
      {"bool takes no separate value", {"--json", "false"}, true, "", 0, {"false"}},
      {"terminator consumed", {"--", "--json"}, false, "", 0, {"--json"}},
      {"lone dash stops", {"-", "--json"}, false, "", 0, {"-", "--json"}},
      {"value may start with dash", {"--name", "-x"}, false, "-x", 0, {}},
      {"octal and negative ints", {"--limit", "-010"}, false, "", -8, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.fs.Parse(c.args).has_value()) << c.label << ": " << f.out;
    EXPECT_EQ(f.json, c.json) << c.label;
    EXPECT_EQ(f.name, c.name) << c.label;
    EXPECT_EQ(f.limit, c.limit) << c.label;
    EXPECT_EQ(f.fs.Args(), c.rest) << c.label;
  }
}

// Numbers fail in two ways. "ten" cannot be read at all and is a parse error, as is "08", because
// a leading 0 means octal and 8 is no octal digit. "99999999999" reads well but does not fit, so
// it is out of range.
TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    std::string msg;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--name"}, "flag needs an argument: -name"},
      {{"--json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"--limit", "ten"}, "invalid value \"ten\" for flag -limit: parse error"},
      {{"--limit", "99999999999"}, "invalid value \"99999999999\" for flag -limit: value out of range"},
      {{"--limit=08"}, "invalid value \"08\" for flag -limit: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--json=\xff"}, "invalid boolean value \"\\xff\" for -json: parse error"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto r = f.fs.Parse(c.args);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().message(), c.msg);
    // The message, then the flag list, went to the set's output.
    EXPECT_EQ(f.out.substr(0, c.msg.size() + 1), c.msg + "\n");
    EXPECT_NE(f.out.find("Usage of zol-cli test:\n"), std::string::npos);
  }
}

TEST(Flags, HelpAndRepeatable) {
  Fixture f;
  // The fixture defines no flag named h, so this asks for the built-in help, which comes back as
  // an error the caller can tell from a real mistake.
  auto r = f.fs.Parse({"-h"});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(is(r.error(), ErrHelp));
  // Flags are listed by name, not in order of registration: dns-server is registered last and
  // printed first. Defaults of false, 0 and the empty string are left out.
  EXPECT_EQ(f.out,
            "Usage of zol-cli test:\n"
            "  -dns-server value\n    \tupstream (repeatable)\n"
            "  -json\n    \tJSON output\n"
            "  -limit int\n    \thow many\n"
            "  -name NAME\n    \tnode NAME\n");

  Fixture g;
  ASSERT_TRUE(g.fs.Parse({"--dns-server", "1.1.1.1", "--dns-server=tls://x"}).has_value());
  EXPECT_EQ(g.servers, (std::vector<std::string>{"1.1.1.1", "tls://x"}));
  // IsSet tells a flag given on the command line from one that merely holds its default.
  EXPECT_TRUE(g.fs.IsSet("dns-server"));
  EXPECT_FALSE(g.fs.IsSet("json"));
}

TEST(Flags, DefaultsShownWhenNotZero) {
  std::string out;
  FlagSet fs("s", [&](std::string_view s) { out += s; });
  std::string mode;
  bool on;
  int n;
  fs.String(&mode, "mode", "rule", "proxy mode");
  fs.Bool(&on, "x", true, "short bool");
  fs.Int(&n, "n", 3, "count");
  // A one-letter bool keeps its text on the same line after a tab, while n, which shows a type,
  // puts it on the next. A string default is quoted; the others are bare.
  EXPECT_EQ(fs.Defaults(),
            "  -mode string\n    \tproxy mode (default \"rule\")\n"
            "  -n int\n    \tcount (default 3)\n"
            "  -x\tshort bool (default true)\n");
}

}  // namespace
}  // namespace zol::flags
