/*
 * Builds chains of shared nodes through make and searches them by identity, not by text. A wrapper
 * holds its cause, so the nodes below it live as long as it does.
 */
#include "base/error.h"

namespace zol {

Error Error::make(std::string msg, Error cause, const void* tag, std::any payload) {
  Error e;
  auto n = std::make_shared<Node>();
  n->msg = std::move(msg);
  n->cause = std::move(cause);
  n->tag = tag;
  n->payload = std::move(payload);
  e.n_ = std::move(n);
  return e;
}

Error Error::New(std::string msg) { return make(std::move(msg), {}, nullptr, {}); }

Error Error::Sentinel(std::string msg) {
  Error e = make(std::move(msg), {}, nullptr, {});
  // The node's own address is its identity; copies share the node.
  const_cast<Node*>(e.n_.get())->tag = e.n_.get();
  return e;
}

Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg(context);
  // The cause's text is copied in: context "open" over "denied" reads "open: denied".
  msg += ": ";
  msg += cause.message();
  return make(std::move(msg), cause, nullptr, {});
}

Error Error::WithCause(std::string msg, const Error& cause) {
  return make(std::move(msg), cause, nullptr, {});
}

const std::string& Error::message() const {
  static const std::string none;
  return n_ ? n_->msg : none;
}

Error Error::cause() const { return n_ ? n_->cause : Error(); }

bool Error::is(const Error& target) const {
  // An empty target matches an empty error and nothing else.
  if (!target.n_) return !n_;
  for (const Node* p = n_.get(); p; p = p->cause.n_.get()) {
    if (p == target.n_.get()) return true;
    // The null check keeps untagged errors from matching each other; they match by node address
    // alone.
    if (target.n_->tag && p->tag == target.n_->tag) return true;
  }
  return false;
}

Error silentExit(int code) {
  return Error::WithPayload("exit " + std::to_string(code), SilentExit{code});
}

}  // namespace zol
