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

  Outcome shell(const std::vector<std::string>& argv) {
    RunOpts o = opts;
    o.program = argv[0];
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

}  // namespace
}  // namespace zol::e2e
