// Shell completion as a user gets it: the words `__complete` answers with
// for partial command lines on a cached profile whose names carry spaces, CJK
// text, emoji, quotes, a dollar sign and a backslash, and each script of
// `completion SHELL` loaded in the real shell (bash with bash-completion, zsh
// through its completion system in a pseudo-terminal, fish) and asked to
// complete, the inserted text read back as the shell would parse it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "fixture.h"
#include "terminal.h"

namespace zol::e2e {
namespace {

// The names of the main group, each one a quoting trap.
const std::string kSpace = "HK 01";
const std::string kCJK = "東京 02 🇯🇵";
const std::string kQuotes = "It's \"Q\"";
const std::string kDollar = "$HOME\\x";

bool haveProgram(const std::string& p) {
  for (const char* dir : {"/usr/bin", "/bin"})
    if (::access((std::string(dir) + "/" + p).c_str(), X_OK) == 0) return true;
  return false;
}

class CompletionE2E : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = profile()});
    // The shells find the client under test by its name.
    std::string bin = std::filesystem::path(ZOL_CLI_BIN).parent_path();
    const char* path = std::getenv("PATH");
    opts.env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  }

  static std::string profile() {
    return "proxies:\n"
           "  - {name: HK 01, type: ss, server: 192.0.2.1, port: 443, cipher: aes-128-gcm, password: p}\n"
           "  - {name: \"東京 02 🇯🇵\", type: ss, server: 192.0.2.2, port: 443, cipher: aes-128-gcm, password: p}\n"
           "  - {name: \"It's \\\"Q\\\"\", type: ss, server: 192.0.2.3, port: 443, cipher: aes-128-gcm, password: p}\n"
           "  - {name: \"$HOME\\\\x\", type: ss, server: 192.0.2.4, port: 443, cipher: aes-128-gcm, password: p}\n"
           "proxy-groups:\n"
           "  - {name: Proxy, type: select, proxies: [HK 01, \"東京 02 🇯🇵\", \"It's \\\"Q\\\"\", \"$HOME\\\\x\"]}\n"
           "  - {name: Media Group, type: select, proxies: [HK 01, DIRECT]}\n"
           "rules:\n"
           "  - MATCH,Proxy\n";
  }

  void seed() {
    login();
    Outcome r = zol({"refresh"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Writes the script of shell into the sandbox and returns its path.
  std::string script(const std::string& shell, const std::string& file) {
    Outcome r = zol({"completion", shell});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string path = tmp.file(file);
    std::ofstream(path) << r.out;
    return path;
  }

  // The shells read names in UTF-8 whatever locale the machine has (zsh
  // writes "?" for every byte it cannot read under LANG=C).
  Outcome shell(const std::vector<std::string>& argv) {
    RunOpts o = opts;
    o.program = argv[0];
    o.env.try_emplace("LANG", "C.UTF-8");
    o.env.try_emplace("LC_ALL", "C.UTF-8");
    return run(std::vector<std::string>(argv.begin() + 1, argv.end()), o);
  }
};

TEST_F(CompletionE2E, WordsForPartialLines) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string names = kSpace + "\n" + kCJK + "\n" + kQuotes + "\n" + kDollar + "\n";
  struct Case {
    std::vector<std::string> line;
    std::string want;
  } cases[] = {
      {{"mo"}, "mode\n"},
      {{"--data-dir", data(), "lo"}, "login\nlogout\n"},
      {{"--j"}, "--json\n"},
      {{"--ver"}, "--version\n"},
      {{"help", "no"}, "node\n"},
      {{"help", "node", ""}, ""},
      {{"co"}, "conns\ncompletion\n"},
      {{"__"}, ""},
      {{"node", "l"}, "list\nls\n"},
      {{"node", ""}, "test\nlist\nls\nauto\n" + names},
      {{"node", "東"}, kCJK + "\n"},
      {{"node", "HK 01", ""}, ""},
      {{"node", "test", "--"}, "--group\n--data-dir\n--core\n--json\n--tags\n--no-tags\n"},
      {{"node", "test", "--group", ""}, "Proxy\nMedia Group\n"},
      {{"node", "test", "--group=M"}, "--group=Media Group\n"},
      {{"group", "set", "--group", "Media Group", "--node", ""}, "HK 01\nDIRECT\n"},
      {{"group", "set", "--node", "$"}, kDollar + "\n"},
      {{"up", "--mode", ""}, "rule\nglobal\ndirect\n"},
      {{"up", "--mode=g"}, "--mode=global\n"},
      {{"up", "--tun", "--node", "I"}, kQuotes + "\n"},
      {{"up", "--stack", "s"}, "system\n"},
      {{"daemon", "--dns-mode", ""}, "auto\ncustom\ndnsmasq\n"},
      {{"landing", "add", "--position", ""}, "end\ntop\nafter\n"},
      {{"landing", "set", "--name", "x", "--after", "H"}, kSpace + "\n"},
      {{"landing", "rm", "--"}, "--name\n--data-dir\n--core\n--json\n--tags\n--no-tags\n"},
      {{"rule", "add", "--type", "GEO"}, "GEOIP\nGEOSITE\n"},
      {{"rule", "add", "--target", "D"}, "DIRECT\n"},
      {{"tags", ""}, "on\noff\n"},
      {{"completion", ""}, "bash\nzsh\nfish\n"},
      {{"nosuch", ""}, ""},
      {{"version", ""}, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.line.begin(), c.line.end());
    Outcome r = zol(args);
    EXPECT_EQ(r.code, 0) << ::testing::PrintToString(c.line);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.line);
    EXPECT_EQ(r.out, c.want) << ::testing::PrintToString(c.line);
  }
}

// Nothing stored: static words only, no error, and the data directory is
// not created.
TEST_F(CompletionE2E, NothingStored) {
  Outcome r = zol({"__complete", "node", ""});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "test\nlist\nls\nauto\n");
  struct stat sb;
  EXPECT_NE(::stat(data().c_str(), &sb), 0) << "the data directory was created";

  // Signed in, no profile yet: still nothing but the static words, and nothing written.
  ASSERT_NO_FATAL_FAILURE(login());
  auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  std::vector<std::string> files = listing();
  r = zol({"__complete", "up", "--node", ""});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "auto\n");
  std::vector<std::string> after = listing();
  EXPECT_EQ(after, files);
}

// The names come from the index the commands that read the profile keep,
// and only while the files it was made from are unchanged: a landing node
// added (landing.enc rewritten) shows at once.
TEST_F(CompletionE2E, NameIndex) {
  ASSERT_NO_FATAL_FAILURE(seed());
  const std::string index = dataFile("completion_names");
  std::ifstream in(index);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_NE(text.find("\nHK 01\n"), std::string::npos) << "refresh stored no name index";
  // An index whose key still holds is what answers.
  std::string edited = text;
  edited.replace(edited.find("\nHK 01\n"), 7, "\nHK 99\n");
  std::ofstream(index, std::ios::trunc) << edited;
  EXPECT_EQ(zol({"__complete", "node", "HK"}).out, "HK 99\n");

  Outcome a = zol({"landing", "add", "--name", "Home L", "--yaml-stdin"},
                  "type: ss\nserver: 192.0.2.9\nport: 443\ncipher: aes-128-gcm\npassword: x\n");
  ASSERT_EQ(a.code, 0) << a.err;
  Outcome r = zol({"__complete", "landing", "set", "--after", "H"});
  EXPECT_EQ(r.out, "HK 01\nHome L\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(CompletionE2E, CompletionCommandErrors) {
  for (auto args : std::vector<std::vector<std::string>>{{"completion"}, {"completion", "tcsh"}}) {
    Outcome r = zol(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("bash, zsh or fish"), std::string::npos) << r.err;
  }
}

// bash: the function the script registers, called as bash-completion calls
// it; each reply must read back, as a shell word, as the name.
TEST_F(CompletionE2E, Bash) {
  if (!haveProgram("bash") || ::access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
    GTEST_SKIP() << "bash-completion not installed (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(seed());
  std::string path = script("bash", "zol-cli.bash");
  // ask WORD... CWORD: COMP_WORDS as bash splits the line (= and : apart),
  // the cursor at the end; prints each reply and the word it reads back as.
  std::string harness =
      "source /usr/share/bash-completion/bash_completion\n"
      "source '" + path + "'\n"
      "[[ $(complete -p zol-cli) == *_zol_cli* ]] || echo 'not registered'\n"
      "ask() {\n"
      "  COMP_WORDS=(\"$@\"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1))\n"
      "  COMP_LINE=$(IFS=; echo \"${COMP_WORDS[*]:0:1} ${COMP_WORDS[*]:1}\"); COMP_POINT=${#COMP_LINE}\n"
      "  COMPREPLY=(); _zol_cli\n"
      "  local r w; for r in \"${COMPREPLY[@]}\"; do eval \"w=($r)\"; printf '%s => %s\\n' \"$r\" \"$w\"; done\n"
      "  echo --\n"
      "}\n";
  struct Case {
    std::vector<std::string> words;  // as typed, split as bash splits them
    std::vector<std::string> read;   // what each reply reads back as
  } cases[] = {
      {{"zol-cli", "no"}, {"node"}},
      {{"zol-cli", "node", "l"}, {"list", "ls"}},
      {{"zol-cli", "node", "HK\\ 0"}, {kSpace}},
      {{"zol-cli", "node", "'東京"}, {kCJK}},
      {{"zol-cli", "node", "It"}, {kQuotes}},
      {{"zol-cli", "node", "\\$"}, {kDollar}},
      {{"zol-cli", "up", "--s"}, {"--stack"}},
      {{"zol-cli", "up", "--mode", "g"}, {"global"}},
      // --mode=g: readline replaces only what follows the =.
      {{"zol-cli", "up", "--mode", "=", "g"}, {"global"}},
      {{"zol-cli", "node", "test", "--group", "Me"}, {"Media Group"}},
  };
  std::string want;
  for (const auto& c : cases) {
    harness += "ask";
    for (const auto& w : c.words) {
      std::string q = "'";
      for (char ch : w) q += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
      harness += " " + q + "'";
    }
    harness += "\n";
    for (const auto& r : c.read) want += " => " + r + "\n";
    want += "--\n";
  }
  Outcome r = shell({"/bin/bash", "--norc", "--noprofile", "-c", harness});
  ASSERT_EQ(r.code, 0) << r.err;
  // The replies themselves (left of " => ") are the quoted forms; compare what they read back as.
  std::string got;
  for (const auto& l : lines(r.out)) {
    auto at = l.find(" => ");
    got += (at == std::string::npos ? l : l.substr(at)) + "\n";
  }
  EXPECT_EQ(got, want) << r.out;
  // A name with a space is inserted with its space escaped.
  EXPECT_NE(r.out.find("HK\\ 01 => "), std::string::npos) << r.out;
}

// zsh: an interactive zsh in a pseudo-terminal with the completion system,
// the script on fpath; a partial line and TAB, then the edit buffer written
// out and split as zsh splits words.
TEST_F(CompletionE2E, Zsh) {
  if (!haveProgram("zsh")) GTEST_SKIP() << "zsh not installed (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(seed());
  std::string dir = tmp.file("zfunc");
  std::filesystem::create_directories(dir);
  script("zsh", "zfunc/_zol-cli");
  std::string out = tmp.file("zsh.out");
  struct Case {
    std::string typed;
    std::string word;  // the last word of the completed buffer, unquoted
  } cases[] = {
      {"zol-cli mo", "mode"},
      {"zol-cli node ls", "ls"},
      {"zol-cli node HK", kSpace},
      {"zol-cli node 東", kCJK},
      {"zol-cli node It", kQuotes},
      {"zol-cli node \\$", kDollar},
      {"zol-cli node '$H", kDollar},
      {"zol-cli up --mode gl", "global"},
      {"zol-cli node test --group Me", "Media Group"},
  };
  std::string prog =
      "zmodload zsh/zpty\n"
      "zpty -b z 'zsh -f -i'\n"
      "zpty -w z 'PS1=; unsetopt zle_bracketed_paste 2>/dev/null; fpath=(" + dir + " $fpath)'\n"
      "zpty -w z 'autoload -U compinit && compinit -u -d " + tmp.file("zcompdump") + "'\n"
      "zpty -w z 'dump() { print -r -- ${(q)${(Q)${(z)BUFFER}[-1]}} >> " + out + "; BUFFER=; }; zle -N dump; "
      "bindkey \"^X\" dump'\n";
  for (const auto& c : cases) {
    std::string keys;  // inside $'...'
    for (char ch : c.typed) keys += ch == '\\' || ch == '\'' ? std::string("\\") + ch : std::string(1, ch);
    prog += "zpty -w -n z $'" + keys + "\\t\\x18'\n";
  }
  // Wait (without a deadline of our own) until every answer is written.
  prog += "n=0; while (( $(wc -l < " + out + " 2>/dev/null || echo 0) < " + std::to_string(std::size(cases)) +
          " && n++ < 400 )); do sleep 0.05; done\n"
          "zpty -d z\n";
  Outcome r = shell({"/usr/bin/zsh", "-f", "-c", prog});
  ASSERT_EQ(r.code, 0) << r.err;
  std::ifstream in(out);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  // The dump quotes each word with (q); read them back through zsh.
  std::string back = "for w in \"$@\"; do print -r -- ${(Q)w}; done";
  std::vector<std::string> argv{"/usr/bin/zsh", "-f", "-c", back, "zsh"};
  argv.insert(argv.end(), got.begin(), got.end());
  Outcome b = shell(argv);
  std::string want;
  for (const auto& c : cases) want += c.word + "\n";
  EXPECT_EQ(b.out, want) << "buffers: " << ::testing::PrintToString(got);
}

// fish: `complete -C` gives the candidates fish would offer (fish quotes
// them itself on insertion); the typed word may be escaped or quoted.
TEST_F(CompletionE2E, Fish) {
  if (!haveProgram("fish")) GTEST_SKIP() << "fish not installed (scripts/setup)";
  ASSERT_NO_FATAL_FAILURE(seed());
  std::string path = script("fish", "zol-cli.fish");
  struct Case {
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {"zol-cli mo", {"mode"}},
      {"zol-cli node l", {"list", "ls"}},
      {"zol-cli node HK\\ 0", {kSpace}},
      {"zol-cli node '東京", {kCJK}},
      {"zol-cli node It", {kQuotes}},
      {"zol-cli node \\$", {kDollar}},
      {"zol-cli up --mode g", {"global"}},
      {"zol-cli landing add --relay \"HK", {kSpace}},
      {"zol-cli node test --group Me", {"Media Group"}},
  };
  for (const auto& c : cases) {
    Outcome r = shell({"/usr/bin/fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", path, c.typed});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> got;
    for (const auto& l : lines(r.out)) got.push_back(l.substr(0, l.find('\t')));
    EXPECT_EQ(got, c.want) << c.typed;
  }
}


// Node names chosen to attack the shell a user completes them in: command
// substitution, quotes that end the user's quote, history expansion, globs,
// tilde, control characters, a line separator, text that is not ASCII
// under LANG=C, 4 KiB, and names that would read as flags. Each is
// completed in every quote a user can open and then run: zol-cli must get
// exactly the name (a recording function stands in for the command itself),
// nothing may run, and the test's own victim directory must stay empty.
class HostileCompletionE2E : public Fixture {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Fixture::SetUp());
    victim = tmp.file("victim");
    std::filesystem::create_directories(victim);
    std::string longName = "L ";
    while (longName.size() < 4096) longName += "$(touch " + victim + "/l)`x`'\"; ";
    names = {
        "A $(touch " + victim + "/a)",
        "B `touch " + victim + "/b`",
        "C ;touch " + victim + "/c; x",
        "D 'single' \"double\" \\\"",
        "E * ? [a] '",
        "F !! !$ ^x",
        "G \\back\\slash\\",
        "H\there",
        "I \x1b[31mred\x1b[0m \x1b]0;title\x07",
        "J \u2028 x",
        "K 東京 🇯🇵",
        longName,
        "$(touch " + victim + "/s)",
        "~root",
        "!!",
        "-x",
        "--data-dir=" + victim + "/d",
    };
    std::string list, yaml = "proxies:\n";
    for (size_t i = 0; i < names.size(); i++) {
      yaml += "  - {name: " + yamlQuote(names[i]) + ", type: ss, server: 192.0.2." + std::to_string(i + 1) +
              ", port: 443, cipher: aes-128-gcm, password: p}\n";
      list += (i ? ", " : "") + yamlQuote(names[i]);
    }
    yaml += "proxy-groups:\n  - {name: Proxy, type: select, proxies: [" + list + "]}\nrules:\n  - MATCH,Proxy\n";
    svc.addAccount({.email = "u@example.com", .password = "pw", .profile = yaml});
    std::string bin = std::filesystem::path(ZOL_CLI_BIN).parent_path();
    const char* path = std::getenv("PATH");
    opts.env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
    login();
    Outcome r = zol({"refresh"});
    ASSERT_EQ(r.code, 0) << r.err;
  }

  void TearDown() override {
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::directory_iterator(victim)) left.push_back(e.path().filename());
    EXPECT_TRUE(left.empty()) << "a name ran as code: " << ::testing::PrintToString(left);
    Fixture::TearDown();
  }

  static std::string yamlQuote(const std::string& s) {
    std::string q = "\"";
    for (size_t i = 0; i < s.size(); i++) {
      unsigned char c = s[i];
      if (s.compare(i, 3, "\u2028") == 0) {  // a line break to YAML
        q += "\\L";
        i += 2;
      } else if (c == '"' || c == '\\') {
        q += '\\';
        q += char(c);
      } else if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        q += buf;
      } else {
        q += char(c);
      }
    }
    return q + "\"";
  }

  // The name that starts with prefix (one, or the test is wrong).
  std::string named(const std::string& prefix) const {
    std::string found;
    for (const auto& n : names)
      if (n.starts_with(prefix)) {
        EXPECT_TRUE(found.empty()) << "prefix " << prefix << " is not unique";
        found = n;
      }
    EXPECT_FALSE(found.empty()) << prefix;
    return found;
  }

  std::string script(const std::string& shell, const std::string& file) {
    Outcome r = zol({"completion", shell});
    EXPECT_EQ(r.code, 0) << r.err;
    std::string path = tmp.file(file);
    std::ofstream(path) << r.out;
    return path;
  }

  struct Typed {
    std::string keys;               // typed before TAB, then Enter
    std::vector<std::string> want;  // the words zol-cli gets
  };

  // A shell function in zol-cli's place that prints the words it gets
  // (@@hex@@); __complete goes on to the real one.
  static constexpr const char* kRecorder =
      "zol-cli() { if [ \"$1\" = __complete ]; then command zol-cli \"$@\"; return; fi; "
      "printf '@@%s@@\\n' \"$(printf '%s\\0' \"$@\" | od -An -v -tx1 | tr -d ' \\n')\"; }; echo RE''ADY";
  static constexpr const char* kFishRecorder =
      "function zol-cli; if test \"$argv[1]\" = __complete; command zol-cli $argv; return; end; "
      "printf '@@%s@@\\n' (printf '%s\\0' $argv | od -An -v -tx1 | string join '' | string replace -a ' ' ''); end; "
      "echo RE''ADY";

  // Types each line into an interactive shell on a terminal, TAB, Enter, and
  // compares the words the recorder gets. setup: what the shell runs first,
  // ending with a recorder.
  void typeLines(const std::vector<std::string>& argv, const std::string& setup, const std::vector<Typed>& table,
                 const std::string& lang) {
    RunOpts o = opts;
    o.program = argv[0];
    o.env["LANG"] = lang;
    o.env["LC_ALL"] = lang;
    o.env["TERM"] = "xterm";
    o.env["HISTFILE"] = tmp.file("history");
    Pty sh(std::vector<std::string>(argv.begin() + 1, argv.end()), o);
    sh.send(setup);
    ASSERT_TRUE(sh.expect("READY\r\n")) << sh.transcript();
    for (const auto& t : table) {
      std::string before = sh.transcript();
      sh.send(t.keys + "\t");
      ASSERT_TRUE(sh.expect("@@\r\n", 10000)) << lang << " " << ::testing::PrintToString(t.keys) << " ran nothing:\n"
                                              << sh.transcript().substr(before.size());
      const std::string& out = sh.transcript();
      size_t end = out.rfind("@@\r\n"), start = out.rfind("@@", end - 1);
      std::string hex = out.substr(start + 2, end - start - 2), raw;
      for (size_t i = 0; i + 1 < hex.size(); i += 2) raw += char(std::stoi(hex.substr(i, 2), nullptr, 16));
      std::vector<std::string> got;
      for (size_t at = 0; at < raw.size();) {
        size_t nul = raw.find('\0', at);
        got.push_back(raw.substr(at, nul - at));
        at = nul + 1;
      }
      EXPECT_EQ(got, t.want) << lang << " " << ::testing::PrintToString(t.keys);
    }
  }

  // The lines for bash and zsh: each name by a prefix, in each quote a user
  // can open, as `node NAME` and as the value of `up --node=`.
  std::vector<Typed> quotedTable() const {
    struct {
      std::string prefix;  // as the word starts; escaped below for the context
      std::string name;
    } picks[] = {
        {"A", named("A ")}, {"B", named("B ")}, {"C", named("C ")}, {"D", named("D ")}, {"E", named("E ")},
        {"F", named("F ")}, {"G", named("G ")}, {"H", named("H\t")}, {"I", named("I ")}, {"J", named("J ")},
        {"K", named("K ")}, {"L", named("L ")}, {"$", named("$")},  {"~", named("~")},  {"!", named("!!")},
    };
    std::vector<Typed> t;
    for (const auto& p : picks) {
      std::string bare = p.prefix == "$" || p.prefix == "!" || p.prefix == "~" ? "\\" + p.prefix : p.prefix;
      for (const std::string& open : {std::string(), std::string("\""), std::string("'")}) {
        // Inside "..." a $ starts a parameter for zsh and fish to complete.
        std::string typed = open.empty() ? bare : open + (open == "\"" && p.prefix == "$" ? bare : p.prefix);
        t.push_back({"zol-cli node " + typed, {"node", p.name}});
        t.push_back({"zol-cli up --node=" + typed, {"up", "--node=" + p.name}});
      }
    }
    // A name that starts with "-" gets a "--" of its own; as a flag's value
    // it stays one word.
    t.push_back({"zol-cli node -x", {"node", "--", "-x"}});
    t.push_back({"zol-cli node -- -x", {"node", "--", "-x"}});
    t.push_back({"zol-cli up --node -x", {"up", "--node", "-x"}});
    t.push_back({"zol-cli up --node=-x", {"up", "--node=-x"}});
    return t;
  }

  std::string victim;
  std::vector<std::string> names;
};

// bash with bash-completion, interactive on a terminal (history expansion on).
TEST_F(HostileCompletionE2E, Bash) {
  if (!haveProgram("bash") || ::access("/usr/share/bash-completion/bash_completion", R_OK) != 0)
    GTEST_SKIP() << "bash-completion not installed (scripts/setup)";
  std::string path = script("bash", "zol-cli.bash");
  std::string rc = tmp.file("bashrc");
  std::ofstream(rc) << "PS1='$ '\nsource /usr/share/bash-completion/bash_completion\nsource '" + path + "'\n";
  for (const char* lang : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(lang);
    typeLines({"/bin/bash", "--rcfile", rc, "-i"}, kRecorder, quotedTable(), lang);
  }

  // Inside an opened quote no "--" can go before a name that starts with
  // "-": nothing is offered there.
  std::string ask = "source /usr/share/bash-completion/bash_completion; source \"$1\"; "
                    "COMP_WORDS=(zol-cli node \"$2\"); COMP_CWORD=2; COMP_LINE=\"zol-cli node $2\"; "
                    "COMP_POINT=${#COMP_LINE}; _zol_cli zol-cli \"$3\" node; printf '[%s]' \"${COMPREPLY[@]}\"";
  struct {
    const char *word, *text, *want;
  } quoted[] = {
      {"\"-", "-", "[--group][--data-dir][--core][--json][--tags][--no-tags]"},
      {"'-x", "-x", "[]"},
      {"\"--data", "--data", "[--data-dir]"},
  };
  for (const auto& q : quoted) {
    RunOpts o = opts;
    o.program = "/bin/bash";
    Outcome r = run({"-c", ask, "bash", path, q.word, q.text}, o);
    EXPECT_EQ(r.out, q.want) << q.word;
  }
}

// zsh with its completion system, interactive on a terminal.
TEST_F(HostileCompletionE2E, Zsh) {
  if (!haveProgram("zsh")) GTEST_SKIP() << "zsh not installed (scripts/setup)";
  std::string dir = tmp.file("zfunc");
  std::filesystem::create_directories(dir);
  script("zsh", "zfunc/_zol-cli");
  std::string setup = "PS1='$ '; unsetopt zle_bracketed_paste 2>/dev/null; fpath=(" + dir +
                      " $fpath); autoload -U compinit && compinit -u -d " + tmp.file("zcompdump") + "; " + kRecorder;
  std::vector<Typed> table = quotedTable();
  // A name that mimics a flag (--data-dir=...) beside that flag: TAB, TAB
  // and Enter leave the "--" they share in the line, never the name as a
  // flag.
  table.push_back({"zol-cli node --d\t", {"node", "--"}});
  typeLines({"/usr/bin/zsh", "-f", "-i"}, setup, table, "C.UTF-8");
  // Under LANG=C a name with bytes that are not ASCII is offered only where
  // no quote is open (zsh could not write it inside one).
  std::vector<Typed> ascii;
  for (const auto& t : table) {
    bool quoted = t.keys.find_first_of("\"'") != std::string::npos;
    if (!quoted || std::all_of(t.want.back().begin(), t.want.back().end(), [](char c) { return c > 0; }))
      ascii.push_back(t);
  }
  typeLines({"/usr/bin/zsh", "-f", "-i"}, setup, ascii, "C");
}

// fish, interactive on a terminal, then the candidates `complete -C` gives:
// a name with a tab is left out (fish would cut it there), and so is one that
// starts with "-" until the line holds a "--".
TEST_F(HostileCompletionE2E, Fish) {
  if (!haveProgram("fish")) GTEST_SKIP() << "fish not installed (scripts/setup)";
  std::string path = script("fish", "zol-cli.fish");
  std::vector<Typed> table;
  for (auto& t : quotedTable())
    if (t.keys != "zol-cli node -x" && t.want.back().find('\t') == std::string::npos) table.push_back(t);
  std::string setup = "function fish_prompt; echo '$ '; end; source " + path + "; " + kFishRecorder;
  for (const char* lang : {"C.UTF-8", "C"}) {
    SCOPED_TRACE(lang);
    typeLines({"/usr/bin/fish", "--no-config", "-i"}, setup, table, lang);
  }

  struct Case {
    std::string typed;
    std::vector<std::string> want;
  } cases[] = {
      {"zol-cli node A", {named("A ")}},
      {"zol-cli node \"B", {named("B ")}},
      {"zol-cli node 'D", {named("D ")}},
      {"zol-cli node H", {}},
      {"zol-cli node I", {named("I ")}},
      {"zol-cli node J", {named("J ")}},
      {"zol-cli node L", {named("L ")}},
      {"zol-cli node \\$", {named("$")}},
      {"zol-cli node -x", {}},
      {"zol-cli node -- -", {"-x", named("--data-dir=")}},
      {"zol-cli up --node -", {"-x", named("--data-dir=")}},
      {"zol-cli up --node=-x", {"--node=-x"}},
  };
  for (const char* lang : {"C.UTF-8", "C"}) {
    for (const auto& c : cases) {
      RunOpts o = opts;
      o.program = "/usr/bin/fish";
      o.env["LANG"] = lang;
      o.env["LC_ALL"] = lang;
      Outcome r = run({"--no-config", "-c", "source $argv[1]; complete -C $argv[2]", path, c.typed}, o);
      EXPECT_EQ(r.code, 0) << r.err;
      std::vector<std::string> got;
      for (const auto& l : lines(r.out)) got.push_back(l.substr(0, l.find('\t')));
      EXPECT_EQ(got, c.want) << lang << " " << c.typed;
    }
  }
}

// What __complete answers: names that start with "-" after an empty line
// (for the shell to put a "--" before each), as plain words after a "--" on
// the line and as a flag's value.
TEST_F(HostileCompletionE2E, DashNames) {
  const std::string dd = named("--data-dir=");
  struct Case {
    std::vector<std::string> line;
    std::string want;
  } cases[] = {
      {{"node", "-"}, "--group\n--data-dir\n--core\n--json\n--tags\n--no-tags\n\n-x\n" + dd + "\n"},
      {{"node", "-x"}, "\n-x\n"},
      {{"node", "--", "-"}, "-x\n" + dd + "\n"},
      {{"node", "--", "--data-dir="}, dd + "\n"},
      {{"node", "--", "-x", ""}, ""},
      {{"up", "--node", "-"}, "-x\n" + dd + "\n"},
      {{"up", "--node=-"}, "--node=-x\n--node=" + dd + "\n"},
      {{"node", "H"}, named("H\t") + "\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.line.begin(), c.line.end());
    Outcome r = zol(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, c.want) << ::testing::PrintToString(c.line);
  }
}

}  // namespace
}  // namespace zol::e2e
