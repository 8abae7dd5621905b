// Names and values of the gateway's settings.
#include "gateway/gateway.h"

namespace zol::gateway {

const Error ErrNotRoot = Error::Sentinel("the gateway needs root");
const Error ErrNoFirewall = Error::Sentinel("no firewall backend");

std::string_view BackendName(Backend b) {
  switch (b) {
    case Backend::Nft: return "nft";
    case Backend::Iptables: return "iptables";
    case Backend::Auto: break;
  }
  return "auto";
}

Result<Backend> ParseBackend(std::string_view text) {
  for (Backend b : {Backend::Auto, Backend::Nft, Backend::Iptables}) {
    if (text == BackendName(b)) return b;
  }
  return failf("unknown firewall %q (auto, nft or iptables)", text);
}

std::string_view IPv6ModeName(IPv6Mode m) { return m == IPv6Mode::Catch ? "caught" : "refused"; }

}  // namespace zol::gateway
