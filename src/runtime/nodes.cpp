// Node switching on a running core.
#include "patch/patch.h"
#include "runtime/runtime.h"

namespace zol::runtime {

Result<void> ApplyNode(const Context& ctx, const ctl::Client& c, std::string group, const std::string& node) {
  if (group.empty()) group = "GLOBAL";
  if (auto r = c.Select(ctx, group, node); !r) return r;
  // Best effort: GLOBAL follows the main group where the core lets it.
  if (group != "GLOBAL") (void)c.Select(ctx, "GLOBAL", node);
  return {};
}

Result<void> SwitchNode(const Context& ctx, const ctl::Client& c, std::string group, const std::string& node,
                        Notes& notes) {
  if (group.empty()) group = "GLOBAL";
  std::string now;
  // Read before ApplyNode overwrites the selection. If the lookup fails, now stays empty, so a
  // non-empty node counts as a change and the connections are closed.
  if (auto p = c.Proxy(ctx, group)) now = p->Now;
  if (auto r = ApplyNode(ctx, c, group, node); !r) return r;
  // GLOBAL is listed too because ApplyNode may have moved it; the group comes first since CloseVia
  // names the front entry in its note.
  if (node != now) CloseVia(ctx, c, {group, "GLOBAL"}, notes);
  return {};
}

void CloseVia(const Context& ctx, const ctl::Client& c, const std::vector<std::string>& names, Notes& notes) {
  auto n = c.CloseVia(ctx, names);
  // A failed close is as silent as one that closed nothing; the switch itself already succeeded.
  if (!n || *n == 0) return;
  notes.Info(sprintf("Closed %d existing connection(s) through %s; they reconnect via the new selection", *n,
                     names.front()));
}

void EnsureGlobalOutbound(const Context& ctx, const ctl::Client& c, const std::string& node,
                          const std::vector<std::string>& entries) {
  auto g = c.Proxy(ctx, "GLOBAL");
  if (!g) return;
  // A selection other than DIRECT or REJECT is kept, even when it differs from node.
  if (!g->Now.empty() && g->Now != "DIRECT" && g->Now != "REJECT") return;
  std::string target = node.empty() ? patch::AutoName(entries) : node;
  // Best effort: a core that refuses keeps its own choice.
  if (!target.empty()) (void)c.Select(ctx, "GLOBAL", target);
}

}  // namespace zol::runtime
