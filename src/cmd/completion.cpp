// completion: the shell completion scripts (bash, zsh, fish) and the hidden
// __complete they call. The scripts only hand the words of the command line
// to __complete; what completes where comes from the command records (commands,
// subcommands and their other spellings, each subcommand's flags, the global
// flags, closed sets of flag values and positional words), so a script never
// falls behind the binary it belongs to. Node and group names come from the
// running core when one runs, else from the name index that commands
// reading the cached profile keep (runtime::SaveNames), else from the cached
// profile itself.
//
// __complete never prompts, never prints an error and writes nothing: the
// data directory is read in place (not opened through the store, which would
// create, tighten and sweep it), and a missing one answers nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>
#include <unordered_set>

#include "base/json.h"
#include "brand/brand.h"
#include "cmd/commands.h"
#include "cmd/completion.h"
#include "cmd/info.h"
#include "console.h"
#include "core/core.h"

namespace zol::cmd {

using namespace std::chrono_literals;

namespace {

// How long a running core may take to give its names.
constexpr auto kLiveTimeout = 300ms;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

const Sub* findSub(const Command& c, std::string_view word) {
  for (const auto& s : c.subs) {
    if (s.word == word) return &s;
    for (auto a : s.aliases)
      if (a == word) return &s;
  }
  return nullptr;
}

const Flag* findFlag(const Command& c, std::string_view name) {
  for (const auto& f : c.flags)
    if (f.name == name) return &f;
  return nullptr;
}

const GlobalFlag* findGlobal(std::string_view name) {
  for (const auto& f : GlobalFlags())
    if (f.name == name) return &f;
  return nullptr;
}

// The names a word can be completed from, read at most once.
class Names {
 public:
  explicit Names(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  std::vector<std::string> Nodes() {
    if (!open()) return {};
    if (live()) {
      Context ctx = Context::Background().WithTimeout(kLiveTimeout);
      if (auto p = ctl::Client::New(secret_).Proxy(ctx, mainGroup(state_)); p && !p->All.empty()) return p->All;
    }
    if (auto n = runtime::LoadNames(*st_, state_, {.main = true})) return std::move(n->Main);
    if (!view()) return {};
    return view_->Options;
  }

  std::vector<std::string> Groups() {
    std::vector<std::string> out;
    if (!open()) return out;
    if (auto n = runtime::LoadNames(*st_, state_, {.groups = true})) return std::move(n->Groups);
    if (!view()) return out;
    for (const auto& g : view_->Groups) out.push_back(g.Name);
    return out;
  }

  // The entries of group (the main group's when it is empty or unknown).
  std::vector<std::string> Entries(const std::string& group) {
    if (group.empty()) return Nodes();
    if (!open()) return {};
    if (live()) {
      Context ctx = Context::Background().WithTimeout(kLiveTimeout);
      if (auto p = ctl::Client::New(secret_).Proxy(ctx, group); p && !p->All.empty()) return p->All;
    }
    if (auto n = runtime::LoadNames(*st_, state_, {.entriesOf = group})) {
      if (n->Entries) return std::move(*n->Entries);
      return {};
    }
    if (!view()) return {};
    for (const auto& g : view_->Groups)
      if (g.Name == group) return g.Proxies;
    return {};
  }

 private:
  // The data directory as it is; nothing is created or changed.
  bool open() {
    if (st_) return true;
    if (tried_) return false;
    tried_ = true;
    std::string d = dataDir_.empty() ? store::DefaultDir() : dataDir_;
    if (d.empty()) return false;
    if (d[0] != '/') {
      char* cwd = ::getcwd(nullptr, 0);
      if (!cwd) return false;
      d = std::string(cwd) + "/" + d;
      std::free(cwd);
    }
    struct stat sb;
    if (::stat(d.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
    st_.emplace(store::Store{d, {}, {}});
    st_->MakeKey = false;  // without a key nothing encrypted is read, and none is made
    state_ = loadState();
    return true;
  }

  // The stored state. A state file the store would put aside as damaged is
  // left alone here: the defaults stand in.
  store::State loadState() const {
    auto text = st_->Read("state.json");
    if (!text) {
      store::State s;
      s.Mode = "rule";
      return s;
    }
    auto v = parseJSON(*text);
    if (!v || (!v->is_object() && !v->is_null())) {
      store::State s;
      s.Mode = "rule";
      return s;
    }
    return st_->LoadState();
  }

  bool live() {
    if (!liveChecked_) {
      liveChecked_ = true;
      secret_ = core::RunningSecret(*st_);
    }
    return !secret_.empty();
  }

  // The cached profile as the user sees it (landing nodes in, tags as chosen).
  const patch::Built* view() {
    if (viewTried_) return view_ ? &*view_ : nullptr;
    viewTried_ = true;
    auto profile = st_->LoadProfile();
    if (!profile) return nullptr;
    std::vector<patch::Landing> landings;
    if (auto l = st_->LoadLanding()) landings = std::move(*l);
    auto v = patch::InspectWith(*profile, landings, runtime::StripTagNames(state_));
    if (!v) return nullptr;
    view_ = std::move(*v);
    return &*view_;
  }

  std::string dataDir_;
  bool tried_ = false;
  std::optional<store::Store> st_;
  store::State state_;
  bool liveChecked_ = false;
  std::string secret_;
  bool viewTried_ = false;
  std::optional<patch::Built> view_;
};

// The dynamic words a flag of a command takes, besides its closed set.
std::vector<std::string> flagWords(std::string_view command, std::string_view flag, Names& names,
                                   const std::map<std::string, std::string>& given) {
  if (flag == "node" && (command == "up" || command == "daemon")) {
    auto v = names.Nodes();
    v.insert(v.begin(), "auto");
    return v;
  }
  if (command == "landing" && (flag == "relay" || flag == "after")) return names.Nodes();
  if (flag == "group" && (command == "node" || command == "group")) return names.Groups();
  if (command == "group" && flag == "node") {
    auto it = given.find("group");
    return names.Entries(it == given.end() ? "" : it->second);
  }
  if (command == "rule" && flag == "target") {
    std::vector<std::string> v{"DIRECT", "REJECT"};
    auto g = names.Groups();
    v.insert(v.end(), g.begin(), g.end());
    return v;
  }
  return {};
}

// The values a flag takes: its closed set, else the dynamic words.
std::vector<std::string> flagValues(const Command* c, std::string_view name, Names& names,
                                    const std::map<std::string, std::string>& given) {
  std::vector<std::string> out;
  if (!c) return out;
  if (const Flag* f = findFlag(*c, name)) {
    for (auto v : f->values) out.emplace_back(v);
    if (out.empty()) out = flagWords(c->word, name, names, given);
  }
  return out;
}

std::vector<std::string> globalFlagWords() {
  std::vector<std::string> out;
  for (const auto& f : GlobalFlags()) out.push_back("--" + std::string(f.name));
  return out;
}

// ---- the scripts ----
// NAME is the program's name, FUNC the same as a shell identifier.

constexpr std::string_view kBash = R"(# bash completion for NAME                              -*- shell-script -*-
# Written by `NAME completion bash`. The words come from `NAME __complete`.

# The word as the command will get it, in REPLY: backslashes and quotes taken
# out, nothing expanded.
_FUNC_dequote() {
  local in=$1 q= c i
  REPLY=
  for ((i = 0; i < ${#in}; i++)); do
    c=${in:i:1}
    if [[ $q == "'" ]]; then
      if [[ $c == "'" ]]; then q=; else REPLY+=$c; fi
    elif [[ $q == '"' ]]; then
      if [[ $c == '"' ]]; then
        q=
      elif [[ $c == '\' && ${in:i+1:1} == [\$\`\"\\] ]]; then
        REPLY+=${in:i+1:1}
        ((i++))
      else
        REPLY+=$c
      fi
    else
      case $c in
        "'" | '"') q=$c ;;
        '\')
          REPLY+=${in:i+1:1}
          ((i++))
          ;;
        *) REPLY+=$c ;;
      esac
    fi
  done
}

_FUNC() {
  local cur words cword
  if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
    _get_comp_words_by_ref -n =: cur words cword
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  local -a args=()
  local i REPLY
  for ((i = 1; i < cword; i++)); do
    _FUNC_dequote "${words[i]}"
    args+=("$REPLY")
  done
  _FUNC_dequote "$cur"
  args+=("$REPLY")
  # Readline replaces only what follows the last = or : of the word.
  local keep=
  if [[ $COMP_WORDBREAKS == *[=:]* ]]; then
    keep=${cur%"${cur##*[=:]}"}
    _FUNC_dequote "$keep"
    keep=$REPLY
  fi
  local c q
  COMPREPLY=()
  while IFS= read -r c; do
    [[ -n $keep && $c == "$keep"* ]] && c=${c#"$keep"}
    printf -v q '%q' "$c"
    COMPREPLY+=("$q")
  done < <(NAME __complete "${args[@]}" 2>/dev/null)
}
complete -F _FUNC NAME
)";

constexpr std::string_view kZsh = R"(#compdef NAME
# zsh completion for NAME, written by `NAME completion zsh`. The words come
# from `NAME __complete`; zsh quotes them as the line needs.

_NAME() {
  local -a args cands
  args=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
  cands=("${(@f)$(NAME __complete "${args[@]}" 2>/dev/null)}")
  cands=("${(@)cands:#}")
  (( ${#cands} )) && compadd -- "${cands[@]}"
}

if [ "$funcstack[1]" = "_NAME" ]; then
  _NAME "$@"
else
  compdef _NAME NAME
fi
)";

constexpr std::string_view kFish = R"(# fish completion for NAME, written by `NAME completion fish`. The words
# come from `NAME __complete`; fish quotes them as the line needs.

function __FUNC_complete
    set -l words (commandline -opc)
    set -e words[1]
    set -l cur (commandline -ct | string unescape 2>/dev/null; or commandline -ct)
    NAME __complete $words "$cur" 2>/dev/null
end

complete -c NAME -f -a '(__FUNC_complete)'
)";

std::string fill(std::string_view text) {
  std::string name(brand::CLIName), func;
  for (char ch : name) func += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 4, "NAME") == 0) {
      out += name;
      i += 4;
    } else if (text.compare(i, 4, "FUNC") == 0) {
      out += func;
      i += 4;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> CompletionScript(std::string_view shell) {
  if (shell == "bash") return fill(kBash);
  if (shell == "zsh") return fill(kZsh);
  if (shell == "fish") return fill(kFish);
  return std::nullopt;
}

std::vector<std::string> CompletionCandidates(const std::vector<std::string>& line, const std::string& dataDir) {
  std::vector<std::string> words(line.begin(), line.end());
  std::string cur;
  if (!words.empty()) {
    cur = words.back();
    words.pop_back();
  }

  // The global flags before the command word, then the command word.
  std::string dir = dataDir;
  std::string pendingGlobal;  // a global text flag waiting for its value
  const Command* c = nullptr;
  size_t i = 0;
  auto global = [&](std::string_view w) {
    // w is a flag word; returns the name of a text flag that takes the next word.
    std::string_view body = w.substr(w[1] == '-' ? 2 : 1);
    auto eq = body.find('=');
    std::string name(body.substr(0, eq));
    const GlobalFlag* g = findGlobal(name);
    if (!g || !g->text) return std::string();
    if (eq != std::string_view::npos) {
      if (name == "data-dir") dir = std::string(body.substr(eq + 1));
      return std::string();
    }
    return name;
  };
  for (; i < words.size(); i++) {
    const std::string& w = words[i];
    if (!pendingGlobal.empty()) {
      if (pendingGlobal == "data-dir") dir = w;
      pendingGlobal.clear();
      continue;
    }
    if (w.size() > 1 && w[0] == '-') {
      pendingGlobal = global(w);
      continue;
    }
    c = Find(w);
    if (!c) return {};
    i++;
    break;
  }

  std::vector<std::string> cands;
  std::string lead;  // put in front of every candidate (the "--flag=" of the current word)

  if (!c) {
    if (!pendingGlobal.empty()) return {};  // a directory or a path: the shell's own completion
    if (startsWith(cur, "-")) {
      cands = globalFlagWords();
    } else {
      for (const auto& cm : Commands())
        if (!startsWith(cm.word, "_")) cands.emplace_back(cm.word);
    }
  } else if (c->parsesFlags) {
    // The words after the command: flags (with the value they take) and positional words.
    std::vector<std::string> pos;
    std::map<std::string, std::string> given;
    std::string pending;  // a flag waiting for its value
    for (; i < words.size(); i++) {
      const std::string& w = words[i];
      if (!pending.empty()) {
        given[pending] = w;
        if (pending == "data-dir") dir = w;
        pending.clear();
        continue;
      }
      if (w.size() > 1 && w[0] == '-') {
        std::string_view body = std::string_view(w).substr(w[1] == '-' ? 2 : 1);
        auto eq = body.find('=');
        std::string name(body.substr(0, eq));
        if (eq != std::string_view::npos) {
          given[name] = std::string(body.substr(eq + 1));
          if (name == "data-dir") dir = given[name];
          continue;
        }
        const Flag* f = findFlag(*c, name);
        const GlobalFlag* g = findGlobal(name);
        if ((f && f->kind != FlagKind::Bool) || (!f && g && g->text)) pending = name;
        continue;
      }
      pos.push_back(w);
    }
    Names names(dir);
    const Sub* sub = pos.empty() ? nullptr : findSub(*c, pos[0]);

    if (!pending.empty()) {
      cands = flagValues(c, pending, names, given);
    } else if (startsWith(cur, "--") && cur.find('=') != std::string::npos) {
      auto eq = cur.find('=');
      lead = cur.substr(0, eq + 1);
      cands = flagValues(c, cur.substr(2, eq - 2), names, given);
    } else if (startsWith(cur, "-")) {
      if (sub) {
        for (auto f : sub->flags) cands.push_back("--" + std::string(f));
      } else {
        for (const auto& f : c->flags) cands.push_back("--" + std::string(f.name));
      }
      auto g = globalFlagWords();
      cands.insert(cands.end(), g.begin(), g.end());
    } else if (pos.empty()) {
      for (const auto& s : c->subs) {
        cands.emplace_back(s.word);
        for (auto a : s.aliases) cands.emplace_back(a);
      }
      for (auto v : c->values) cands.emplace_back(v);
      // `node NAME` selects a node.
      if (c->word == "node") {
        auto n = names.Nodes();
        cands.insert(cands.end(), n.begin(), n.end());
      }
    }
  }

  // Those that continue the current word, each once, without line breaks.
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  std::string_view rest = std::string_view(cur).substr(lead.size());
  for (const auto& w : cands) {
    if (!startsWith(w, rest) || w.find_first_of("\r\n") != std::string::npos) continue;
    if (!seen.insert(w).second) continue;
    out.push_back(lead + w);
  }
  return out;
}

namespace {

Result<void> complete(App& app, Args& a) {
  std::string out;
  for (const auto& w : CompletionCandidates(a.pos, app.g.dataDir)) out += w + "\n";
  if (!out.empty()) (void)!std::fwrite(out.data(), 1, out.size(), stdout);
  return {};
}

Result<void> completion(App&, Args& a) {
  if (a.pos.size() != 1) return failf("completion: name one shell: bash, zsh or fish");
  auto script = CompletionScript(a.pos[0]);
  if (!script) return failf("completion: unknown shell %q (bash, zsh or fish)", a.pos[0]);
  (void)!std::fwrite(script->data(), 1, script->size(), stdout);
  return {};
}

}  // namespace

Command CompletionCommand() {
  return {
      .word = "completion",
      .usage = {{{"bash|zsh|fish"}, {"Print shell completion script (also completes node and group names)"}}},
      .run = completion,
      .values = {"bash", "zsh", "fish"},
      .opensStore = false,
  };
}

// Not in the usage text: the completion scripts call it.
Command CompleteCommand() {
  return {.word = "__complete", .run = complete, .parsesFlags = false, .opensStore = false};
}

}  // namespace zol::cmd
