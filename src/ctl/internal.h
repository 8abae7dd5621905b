// Inside the controller client: the readers of its replies, declared here for
// the module's own files and its tests. Each reads the reply text once, as it
// streams past, and keeps only the fields asked for; the text is still checked
// whole (JSON syntax, nesting at most kMaxJSONDepth, the type of every field
// read). They decode the way the answers are meant to be read: a missing or
// null field gives the zero value, a field of the wrong type makes the whole
// answer undecodable, other fields are ignored, and of a key given twice in
// one object the last occurrence counts. The top level must be an object (or
// null, which gives zero values). false: undecodable.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "ctl/ctl.h"

namespace zol::ctl {

// GET /configs: the "mode" field.
bool decodeMode(std::string_view body, std::string& mode);
// GET /proxies/NAME. Without entries the "all" list is checked but not kept.
bool decodeProxy(std::string_view body, Proxy& p, bool entries = true);
// GET /proxies/NAME again: "now" and "all", the entries as views into body
// (which must outlive them) or into copies in out.Decoded.
bool decodeEntryViews(std::string_view body, EntryViews& out);
// GET /proxies: the "proxies" object, by name; with groupsOnly only the
// entries that are groups (Proxy::IsGroup), the whole reply checked as ever.
bool decodeProxies(std::string_view body, std::map<std::string, Proxy>& out, bool groupsOnly = false,
                   bool entries = true);
// GET /connections: the totals alone (the list is not looked at) or everything.
bool decodeTotals(std::string_view body, Totals& t);
bool decodeConnections(std::string_view body, Connections& out);
// GET /proxies/NAME/delay: the "delay" number (0 when missing or null).
bool decodeDelay(std::string_view body, double& delay);

}  // namespace zol::ctl
