// completion: the shell completion scripts (bash, zsh, fish) and the hidden
// __complete they call. The scripts only hand the words of the command line
// to __complete; what completes where comes from the command records (commands,
// subcommands and their other spellings, each subcommand's flags, the global
// flags, closed sets of flag values and positional words), so a script never
// falls behind the binary it belongs to. Node and group names come from the
// name index that downloads and commands reading the cached profile keep
// (runtime::SaveNames), else from the running core when one runs, else from
// the cached profile itself.
//
// __complete never prompts, never prints an error and writes nothing: the
// data directory is read in place (not opened through the store, which would
// create, tighten and sweep it), and a missing one answers nothing.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>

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

// The names a word can be completed from. The lists it gives are views into
// what it keeps (the index's text, the core's answer, the decoded profile),
// valid as long as it lives.
class Names {
 public:
  using List = std::vector<std::string_view>;
  explicit Names(std::string dataDir) : dataDir_(std::move(dataDir)) {}

  // The index answers first: it is kept for the files the running core's
  // configuration is built from too, and reading it costs less than asking
  // the core for a large group.
  List Nodes() {
    if (!open()) return {};
    if (auto* n = index({.main = true})) return n->Main;
    if (live()) {
      Context ctx = Context::Background().WithTimeout(kLiveTimeout);
      if (auto p = ctl::Client::New(secret_).Proxy(ctx, mainGroup(state_)); p && !p->All.empty())
        return keep(std::move(p->All));
    }
    if (!view()) return {};
    return views(view_->Options);
  }

  List Groups() {
    if (!open()) return {};
    if (auto* n = index({.groups = true})) return n->Groups;
    if (!view()) return {};
    List out;
    for (const auto& g : view_->Groups) out.push_back(g.Name);
    return out;
  }

  // The entries of group (the main group's when it is empty or unknown).
  List Entries(const std::string& group) {
    if (group.empty()) return Nodes();
    if (!open()) return {};
    if (auto* n = index({.entriesOf = group})) {
      if (n->Entries) return *n->Entries;
      return {};
    }
    if (live()) {
      Context ctx = Context::Background().WithTimeout(kLiveTimeout);
      if (auto p = ctl::Client::New(secret_).Proxy(ctx, group); p && !p->All.empty()) return keep(std::move(p->All));
    }
    if (!view()) return {};
    for (const auto& g : view_->Groups)
      if (g.Name == group) return views(g.Proxies);
    return {};
  }

 private:
  static List views(const std::vector<std::string>& names) { return List(names.begin(), names.end()); }

  List keep(std::vector<std::string> names) { return views(kept_.emplace_back(std::move(names))); }

  // The index's names asked for, kept; null without a current index.
  const runtime::NameViews* index(const runtime::NamesWanted& want) {
    auto n = runtime::LoadNameViews(*st_, state_, want);
    if (!n) return nullptr;
    return &indexes_.emplace_back(std::move(*n));
  }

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
    if (auto s = st_->ReadState()) return std::move(*s);
    store::State s;
    s.Mode = "rule";
    return s;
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
  std::deque<runtime::NameViews> indexes_;
  std::deque<std::vector<std::string>> kept_;
};

// The dynamic words a flag of a command takes, besides its closed set.
Names::List flagWords(std::string_view command, std::string_view flag, Names& names,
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
    Names::List v{"DIRECT", "REJECT"};
    auto g = names.Groups();
    v.insert(v.end(), g.begin(), g.end());
    return v;
  }
  return {};
}

// The values a flag takes: its closed set, else the dynamic words.
Names::List flagValues(const Command* c, std::string_view name, Names& names,
                       const std::map<std::string, std::string>& given) {
  if (!c) return {};
  if (const Flag* f = findFlag(*c, name)) {
    if (!f->values.empty()) return f->values;
    return flagWords(c->word, name, names, given);
  }
  return {};
}

// ---- the scripts ----
// NAME is the program's name, FUNC the same as a shell identifier.

constexpr std::string_view kBash = R"(# bash completion for NAME                              -*- shell-script -*-
# Written by `NAME completion bash`. The words come from `NAME __complete`.

# The word as the command will get it, in REPLY: quotes and backslashes taken
# out, $'...' decoded, nothing expanded. QUOTE: the quote still open at its
# end (', ", $' or nothing).
_FUNC_dequote() {
  local in=$1 c i ansi=
  REPLY= QUOTE=
  for ((i = 0; i < ${#in}; i++)); do
    c=${in:i:1}
    if [[ $QUOTE == "'" ]]; then
      if [[ $c == "'" ]]; then QUOTE=; else REPLY+=$c; fi
    elif [[ $QUOTE == "\$'" ]]; then
      if [[ $c == "'" ]]; then
        printf -v c %b "$ansi"
        REPLY+=$c QUOTE= ansi=
      elif [[ $c == '\' && ${in:i+1:1} == [\'\"?] ]]; then
        ansi+=${in:i+1:1}
        ((i++))
      elif [[ $c == '\' ]]; then
        ansi+=$c${in:i+1:1}
        ((i++))
      else
        ansi+=$c
      fi
    elif [[ $QUOTE == '"' ]]; then
      if [[ $c == '"' ]]; then
        QUOTE=
      elif [[ $c == '\' && ${in:i+1:1} == [\$\`\"\\] ]]; then
        REPLY+=${in:i+1:1}
        ((i++))
      else
        REPLY+=$c
      fi
    else
      case $c in
        "'" | '"') QUOTE=$c ;;
        '$')
          if [[ ${in:i+1:1} == "'" ]]; then
            QUOTE="\$'"
            ((i++))
          else
            REPLY+=$c
          fi
          ;;
        '\')
          REPLY+=${in:i+1:1}
          ((i++))
          ;;
        *) REPLY+=$c ;;
      esac
    fi
  done
  if [[ -n $ansi ]]; then
    printf -v c %b "$ansi"
    REPLY+=$c
  fi
}

# Readline replaces $2, the end of the current word after an opened quote or
# after its last = or :, with each reply as it stands; so every reply is
# quoted for the quote the user opened there, and nothing in it can end that
# quote early or expand.
_FUNC() {
  local cur words cword
  if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
    _get_comp_words_by_ref -n =: cur words cword
  else
    cur=${COMP_WORDS[COMP_CWORD]}
    words=("${COMP_WORDS[@]}")
    cword=$COMP_CWORD
  fi
  COMPREPLY=()
  # Called without the words bash gives (by another framework), the text
  # replaced is taken to be what follows the last = or :.
  local text
  if (($# >= 2)); then
    text=$2
  elif [[ $COMP_WORDBREAKS == *[=:]* ]]; then
    text=${cur##*[=:]}
  else
    text=$cur
  fi
  [[ $cur == *"$text" ]] || return 0
  local -a args=()
  local i REPLY QUOTE
  for ((i = 1; i < cword; i++)); do
    _FUNC_dequote "${words[i]}"
    args+=("$REPLY")
  done
  _FUNC_dequote "$cur"
  args+=("$REPLY")
  # What stays on the line before the replaced text, and the quote open there.
  _FUNC_dequote "${cur:0:${#cur}-${#text}}"
  local head=$REPLY quote=$QUOTE
  # The answer in one read: the words, then after an empty line the names
  # that need a "--" before them.
  local out dashed=
  out=$(NAME __complete "${args[@]}" 2>/dev/null)
  case $out in
    $'\n'*) dashed=${out#?} out= ;;
    *$'\n\n'*) dashed=${out#*$'\n\n'} out=${out%%$'\n\n'*} ;;
  esac
  local IFS=$'\n' noglob=$- bs='\' sq="'" dq='"'
  set -f
  # The words as a list only where a pass over them is needed.
  local -a cands=() more=($dashed)
  [[ -z $quote || -n $head ]] && cands=($out)
  [[ $noglob == *f* ]] || set +f
  [[ -n $head ]] && cands=("${cands[@]#"$head"}")
  case $quote in
    '')
      out=
      ((${#cands[@]})) && printf -v out '%q\n' "${cands[@]}"
      # A name that starts with "-" goes in after a "--" of its own, where
      # the whole word is replaced.
      if [[ -z $head ]] && ((${#more[@]})); then
        printf -v dashed -- '-- %q\n' "${more[@]}"
        out+=$dashed
      fi
      set -f
      COMPREPLY=($out)
      [[ $noglob == *f* ]] || set +f
      ;;
    *)
      # One sed over the whole answer: a pass of bash over each of 100,000
      # words costs a second or more. Readline closes the quote only when the
      # line does not already end in that quote character, and drops a
      # reply's first character when it is the quote just opened: a reply
      # that ends or starts with one gets one more.
      local prog
      case $quote in
        "'") prog=$'s/\'/\'\\\\\'\'/g; s/\'$/\'\'/; s/^\'/\'\'/' ;;
        "\$'") prog=$'s/\\\\/\\\\\\\\/g; s/\'/\\\\\'/g; s/\'$/\'\'/' ;;
        # ! closes the quote for '!': history expansion reads a \! inside
        # double quotes and keeps its backslash.
        *) prog=$'s/\\\\/\\\\\\\\/g; s/\\$/\\\\$/g; s/`/\\\\`/g; s/"/\\\\"/g; s/!/"\'!\'"/g; s/"$/""/; s/^"/""/' ;;
      esac
      [[ -n $head ]] && printf -v out '%s\n' "${cands[@]}"
      # Bytes, not characters, from here on: the same words, split faster.
      local LC_ALL=C
      out=$(sed -e "$prog" <<<"$out")
      set -f
      COMPREPLY=($out)
      [[ $noglob == *f* ]] || set +f
      ;;
  esac
}
complete -F _FUNC NAME
)";

constexpr std::string_view kZsh = R"(#compdef NAME
# zsh completion for NAME, written by `NAME completion zsh`. The words come
# from `NAME __complete`; zsh quotes them as the line needs.

_NAME() {
  local -a args cands dashed
  local out
  args=("${(@Q)words[2,CURRENT-1]}" "${(Q)PREFIX}")
  out=$(NAME __complete "${args[@]}" 2>/dev/null)
  # After an empty line: names that start with "-", each inserted after a
  # "--" of its own so that it is never read as a flag; not inside an opened
  # quote, where no "--" can go.
  case $out in
    $'\n'*) dashed=(${(f)out#?}); out= ;;
    *$'\n\n'*) dashed=(${(f)out#*$'\n\n'}); out=${out%%$'\n\n'*} ;;
  esac
  cands=(${(f)out})
  # Inside an opened quote zsh writes a byte that is not text in the
  # locale (outside UTF-8, any non-ASCII one) as $'\NNN', which that quote
  # does not read: such names are left out there.
  if [[ -n $compstate[quote] ]]; then
    case ${LC_ALL:-${LC_CTYPE:-$LANG}} in
      *.[Uu][Tt][Ff]-8 | *.[Uu][Tt][Ff]8) ;;
      *) cands=(${cands:#*[^$'\x01'-$'\x7f']*}) ;;
    esac
  fi
  (( ${#cands} )) && compadd -- "${cands[@]}"
  (( ${#dashed} )) && [[ -z $compstate[quote] ]] && compadd -U -Q -- "${(@)${(@q)dashed}/#/-- }"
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
    set -l out (NAME __complete $words "$cur" 2>/dev/null)
    # The names after an empty line start with "-" and need a "--" before
    # them, which one candidate cannot insert: they are offered once the line
    # holds the "--". A name with a tab is left out too: fish would cut it
    # there, reading the rest as its description.
    if set -l i (contains -i -- '' $out)
        set out $out[1..$i]
        set -e out[-1]
    end
    set -q out[1]; and string match -rv -- '\t' $out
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

// What the views of a Candidates point into, besides static text.
struct Held {
  std::optional<Names> names;
  std::deque<std::string> made;  // words made for the answer
};

// Which of the words of two lists (a, then b, numbered on from a) were
// offered already, to offer each once: open addressing over their numbers,
// with no allocation per word.
class Seen {
 public:
  Seen(const Names::List& a, const Names::List& b) : a_(a), b_(b) {
    size_t n = a.size() + b.size(), cap = 16;
    while (cap < n + n / 2) cap <<= 1;
    slots_.resize(cap);
  }
  // False when a word equal to word i was offered before.
  bool insert(size_t i) {
    std::string_view w = word(i);
    const size_t mask = slots_.size() - 1;
    for (size_t j = std::hash<std::string_view>{}(w) & mask;; j = (j + 1) & mask) {
      if (slots_[j] == 0) {
        slots_[j] = uint32_t(i + 1);
        return true;
      }
      if (word(slots_[j] - 1) == w) return false;
    }
  }

 private:
  std::string_view word(size_t i) const { return i < a_.size() ? a_[i] : b_[i - a_.size()]; }
  const Names::List& a_;
  const Names::List& b_;
  std::vector<uint32_t> slots_;  // a word's number + 1; 0 for a free slot
};

}  // namespace

std::optional<std::string> CompletionScript(std::string_view shell) {
  if (shell == "bash") return fill(kBash);
  if (shell == "zsh") return fill(kZsh);
  if (shell == "fish") return fill(kFish);
  return std::nullopt;
}

Candidates CompletionCandidates(const std::vector<std::string>& line, const std::string& dataDir) {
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

  auto hold = std::make_shared<Held>();
  Names::List cands;
  std::string lead;    // put in front of every candidate (the "--flag=" of the current word)
  bool dashes = false;  // a "--" came before the current word: no more flags
  Names::List nodeNames;  // node names offered as positional words
  // "--NAME" for each global flag, made once.
  auto globalFlagWords = [&] {
    Names::List out;
    for (const auto& f : GlobalFlags()) out.push_back(hold->made.emplace_back("--" + std::string(f.name)));
    return out;
  };

  if (!c) {
    if (!pendingGlobal.empty()) return {};  // a directory or a path: the shell's own completion
    if (startsWith(cur, "-")) {
      cands = globalFlagWords();
      cands.push_back("--version");  // the version command, before a command word only
    } else {
      for (const auto& cm : Commands())
        if (!startsWith(cm.word, "_")) cands.push_back(cm.word);
    }
  } else if (c->word == "help") {
    // help COMMAND: the command words, for the first word only.
    if (i == words.size() && !startsWith(cur, "-"))
      for (const auto& cm : Commands())
        if (!startsWith(cm.word, "_") && cm.word != "help") cands.push_back(cm.word);
  } else if (c->parsesFlags) {
    // The words after the command: flags (with the value they take) and
    // positional words; after "--" every word is a positional one.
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
      if (dashes) {
        pos.push_back(w);
        continue;
      }
      if (w == "--") {
        dashes = true;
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
    hold->names.emplace(dir);
    Names& names = *hold->names;
    const Sub* sub = pos.empty() ? nullptr : findSub(*c, pos[0]);

    if (!pending.empty()) {
      cands = flagValues(c, pending, names, given);
    } else if (!dashes && startsWith(cur, "--") && cur.find('=') != std::string::npos) {
      auto eq = cur.find('=');
      lead = cur.substr(0, eq + 1);
      cands = flagValues(c, cur.substr(2, eq - 2), names, given);
    } else if (startsWith(cur, "-") && !dashes) {
      if (sub) {
        for (auto f : sub->flags) cands.push_back(hold->made.emplace_back("--" + std::string(f)));
      } else {
        for (const auto& f : c->flags) cands.push_back(hold->made.emplace_back("--" + std::string(f.name)));
      }
      auto g = globalFlagWords();
      cands.insert(cands.end(), g.begin(), g.end());
    } else if (pos.empty()) {
      for (const auto& s : c->subs) {
        cands.push_back(s.word);
        for (auto a : s.aliases) cands.push_back(a);
      }
      for (auto v : c->values) cands.push_back(v);
    }
    // `node NAME` selects a node; a name that starts with "-" is offered with
    // the flags too (after the "--" the shell puts in front of it).
    if (c->word == "node" && pos.empty() && lead.empty() && pending.empty()) nodeNames = names.Nodes();
  }

  // Those that continue the current word, each once, without line breaks
  // or NULs (no shell can hand such a word back whole).
  Candidates out;
  Seen seen(cands, nodeNames);
  std::string_view rest = std::string_view(cur).substr(lead.size());
  auto offer = [&](size_t i, std::string_view w, std::vector<std::string_view>& to) {
    if (!startsWith(w, rest) || std::any_of(w.begin(), w.end(), [](char ch) { return ch == '\r' || ch == '\n' || ch == '\0'; }))
      return;
    if (!seen.insert(i)) return;
    if (lead.empty()) {
      to.push_back(w);
      return;
    }
    std::string& word = hold->made.emplace_back();
    word.reserve(lead.size() + w.size());
    word += lead;
    word += w;
    to.push_back(word);
  };
  out.words.reserve(cands.size() + nodeNames.size());
  for (size_t i = 0; i < cands.size(); i++) offer(i, cands[i], out.words);
  for (size_t i = 0; i < nodeNames.size(); i++) {
    std::string_view w = nodeNames[i];
    offer(cands.size() + i, w, startsWith(w, "-") && !dashes ? out.afterDashes : out.words);
  }
  out.held = std::move(hold);
  return out;
}

namespace {

// One candidate a line; the words for after a "--" follow an empty line.
Result<void> complete(App& app, Args& a) {
  Candidates cands = CompletionCandidates(a.pos, app.g.dataDir);
  // Written in pieces of about this much: a large profile's names are not
  // gathered in one buffer first.
  constexpr size_t kPiece = 64 << 10;
  std::string out;
  out.reserve(kPiece);
  auto flush = [&] {
    if (!out.empty()) (void)!std::fwrite(out.data(), 1, out.size(), stdout);
    out.clear();
  };
  auto line = [&](std::string_view w) {
    if (out.size() + w.size() >= kPiece) flush();
    out.append(w).push_back('\n');
  };
  for (auto w : cands.words) line(w);
  if (!cands.afterDashes.empty()) line("");
  for (auto w : cands.afterDashes) line(w);
  flush();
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
  return {.word = "__complete", .run = complete, .parsesFlags = false, .opensStore = false,
          .network = false};
}

}  // namespace zol::cmd
