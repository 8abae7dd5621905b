// From a command line to a record's handler: the flags of the record bound
// to an Args, the subcommand looked up in the record's table.
#include <cstdio>
#include <cstdlib>

#include "app.h"
#include "base/strings.h"
#include "cmd/command.h"

namespace zol::cmd {

// Turns a command record and its arguments into one handler call. Dispatch binds every declared
// flag to a Value inside Args, parses into those values, notes which flags were really given,
// chooses the subcommand's handler and opens the store if the record wants it. The handler then
// reads its flags through the accessors below, which all go through at, so asking for an
// undeclared flag ends the process.
const Args::Value& Args::at(std::string_view name) const {
  auto it = values.find(name);
  if (it == values.end()) {
    // A handler asked for a flag its record does not declare.
    std::fprintf(stderr, "internal error: no flag %.*s\n", int(name.size()), name.data());
    std::abort();
  }
  return it->second;
}

const std::string& Args::str(std::string_view name) const { return at(name).s; }
bool Args::on(std::string_view name) const { return at(name).b; }
// bind puts an Int flag in i and an Int64 flag in l; callers get both as int64_t.
int64_t Args::num(std::string_view name) const {
  const Value& v = at(name);
  return v.kind == FlagKind::Int ? v.i : v.l;
}
const std::vector<std::string>& Args::list(std::string_view name) const { return at(name).m; }
bool Args::given(std::string_view name) const { return at(name).given; }

const Command* Find(std::string_view word) {
  for (const auto& c : Commands()) {
    if (c.word == word) return &c;
    for (auto a : c.aliases)
      if (a == word) return &c;
  }
  return nullptr;
}

// Offers the main words only, without aliases, joined as "list|set". A command that is not in the
// table gives an empty list.
Result<void> UnknownSubcommand(std::string_view command, std::string_view word) {
  std::vector<std::string> words;
  if (const Command* c = Find(command))
    for (const auto& s : c->subs) words.emplace_back(s.word);
  return failf("unknown %s subcommand %q (%s)", command, word, joinStrings(words, "|"));
}

namespace {

const Sub* findSub(const Command& c, std::string_view word) {
  for (const auto& s : c.subs) {
    if (s.word == word) return &s;
    for (auto a : s.aliases)
      if (a == word) return &s;
  }
  return nullptr;
}

// The flag set receives pointers into v, so v must stay at its address until parsing is done. Bool
// and Multi flags ignore the declared default; a numeric default that is not a number makes stoi
// or stoll throw.
void bind(flags::FlagSet& fs, const Flag& f, Args::Value& v) {
  std::string name(f.name), help(f.help);
  v.kind = f.kind;
  switch (f.kind) {
    case FlagKind::Bool: fs.Bool(&v.b, name, false, help); break;
    case FlagKind::String: fs.String(&v.s, name, std::string(f.def), help); break;
    case FlagKind::Int: fs.Int(&v.i, name, f.def.empty() ? 0 : std::stoi(std::string(f.def)), help); break;
    case FlagKind::Int64: fs.Int(&v.l, name, f.def.empty() ? 0 : std::stoll(std::string(f.def)), help); break;
    case FlagKind::Multi: fs.Multi(&v.m, name, help); break;
  }
}

}  // namespace

Result<void> Dispatch(App& app, const Command& c, const std::vector<std::string>& argv) {
  Args args;
  // Such a command gets its arguments untouched: no flags, no subcommand lookup, and no opening of
  // the store here.
  if (!c.parsesFlags) {
    args.pos = argv;
    return c.run(app, args);
  }
  auto fs = app.FlagSet(std::string(c.word));
  for (const auto& f : c.flags) bind(*fs, f, args.values[std::string(f.name)]);
  if (auto r = app.ParseArgs(*fs, argv); !r) return r;
  // Only after parsing can a flag set to its default value be told from one left out; handlers ask
  // through given.
  for (auto& [name, v] : args.values) v.given = fs->IsSet(name);
  args.pos = fs->Args();

  Handler h = c.run;
  if (!c.subs.empty()) {
    std::string word = args.pos.empty() ? std::string(c.defaultSub) : args.pos[0];
    // The subcommand word is removed so the handler sees only what follows: "landing rm Foo"
    // reaches remove with "Foo" alone. An unknown word stays in place when the record has its own
    // run, which can then report it.
    if (const Sub* s = findSub(c, word)) {
      h = s->run;
      if (!args.pos.empty()) args.pos.erase(args.pos.begin());
    } else if (!h) {
      return UnknownSubcommand(c.word, word);
    }
  }
  // Opening comes after the lookup, so an unknown word for a record without run fails before the
  // data directory is touched.
  if (c.opensStore) {
    if (auto r = app.Open(); !r) return r;
  }
  return h(app, args);
}

}  // namespace zol::cmd
