// The readers of the controller's replies (internal.h): one pass of the JSON
// parser's event interface over the text, with a stack of frames that says
// where each value goes. Nothing is built that a caller does not keep, so a
// reply of tens of thousands of proxies costs time in proportion to its size.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <set>
#include <vector>

#include "base/json.h"
#include "ctl/internal.h"

namespace zol::ctl {

namespace {

class Shape;

// What the reader does with one value: keep it (dst), only check its type
// (no dst), pass it over whole (Skip), or read its members or elements with a
// Shape. null is every field's zero value and fits any want.
struct Want {
  enum Kind : uint8_t { Skip, Str, Int, Num, Object, Array } kind = Skip;
  void* dst = nullptr;     // std::string*, int64_t* or double*
  Shape* shape = nullptr;  // Object, Array
};

Want str(std::string* s) { return {Want::Str, s, nullptr}; }
Want integer(int64_t* v) { return {Want::Int, v, nullptr}; }
Want number(double* v) { return {Want::Num, v, nullptr}; }
Want object(Shape* s) { return {Want::Object, nullptr, s}; }
Want array(Shape* s) { return {Want::Array, nullptr, s}; }

// The reader of the members of an object or the elements of an array.
class Shape {
 public:
  virtual ~Shape() = default;
  // The object or array starts.
  virtual void begin() {}
  // Where the value of a member goes; the field it fills is reset first.
  virtual Want member(const std::string&) { return {}; }
  // Where the next element goes.
  virtual Want element() { return {}; }
  // The value last handed out has been read; ok is false when it (or
  // anything inside it) had the wrong type.
  virtual void settled(bool) {}
  // The object or array ended: whether it decodes.
  virtual bool done() { return true; }
};

// An object of known fields (at most 32). As when the object is read into a
// map first, a key's last occurrence counts: each occurrence resets the field
// and its verdict.
class Fields : public Shape {
 public:
  void begin() override { bad_ = 0; }
  Want member(const std::string& key) override {
    cur_ = -1;
    Want w = field(key, cur_);
    if (cur_ >= 0) bad_ &= ~(uint32_t(1) << cur_);
    return w;
  }
  void settled(bool ok) override {
    if (!ok && cur_ >= 0) bad_ |= uint32_t(1) << cur_;
  }
  bool done() override { return bad_ == 0; }

 protected:
  // The reset field of key with its number in index, or a Skip for any other key.
  virtual Want field(std::string_view key, int& index) = 0;

 private:
  uint32_t bad_ = 0;
  int cur_ = -1;
};

// An array of strings (null elements are empty strings); out null: only checked.
class Strings : public Shape {
 public:
  std::vector<std::string>* out = nullptr;
  void begin() override { bad_ = false; }
  Want element() override {
    if (!out) return str(nullptr);
    out->emplace_back();
    return str(&out->back());
  }
  void settled(bool ok) override { bad_ |= !ok; }
  bool done() override { return !bad_; }

 private:
  bool bad_ = false;
};

class ProxyFields : public Fields {
 public:
  Proxy* p = nullptr;
  bool keepAll = true;

 protected:
  Want field(std::string_view key, int& index) override {
    if (key == "name") return index = 0, p->Name.clear(), str(&p->Name);
    if (key == "type") return index = 1, p->Type.clear(), str(&p->Type);
    if (key == "now") return index = 2, p->Now.clear(), str(&p->Now);
    if (key == "all") {
      p->All.clear();
      all_.out = keepAll ? &p->All : nullptr;
      return index = 3, array(&all_);
    }
    return {};
  }

 private:
  Strings all_;
};

// The "proxies" object: each member a proxy under its name.
class ProxyMap : public Shape {
 public:
  std::map<std::string, Proxy>* out = nullptr;
  void reset() {
    out->clear();
    bad_.clear();
  }
  Want member(const std::string& key) override {
    name_ = key;
    cur_ = Proxy{};
    fields_.p = &cur_;
    return object(&fields_);
  }
  void settled(bool ok) override {
    if (!ok) {
      bad_.insert(name_);
      return;
    }
    bad_.erase(name_);
    (*out)[std::move(name_)] = std::move(cur_);
  }
  bool done() override { return bad_.empty(); }

 private:
  ProxyFields fields_;
  Proxy cur_;
  std::string name_;
  std::set<std::string> bad_;  // names whose last value did not decode
};

class ProxiesTop : public Fields {
 public:
  ProxyMap map;

 protected:
  Want field(std::string_view key, int& index) override {
    if (key != "proxies") return {};
    map.reset();
    return index = 0, object(&map);
  }
};

class MetaFields : public Fields {
 public:
  Metadata* m = nullptr;

 protected:
  Want field(std::string_view key, int& index) override {
    static constexpr std::string_view keys[] = {"network", "type",            "sourceIP", "destinationIP",
                                                "destinationPort", "host", "sniffHost", "process"};
    std::string* dst[] = {&m->Network, &m->Type, &m->SourceIP, &m->DstIP,
                          &m->DstPort, &m->Host, &m->Sniff,    &m->Process};
    for (int i = 0; i < 8; i++) {
      if (key != keys[i]) continue;
      dst[i]->clear();
      return index = i, str(dst[i]);
    }
    return {};
  }
};

class ConnFields : public Fields {
 public:
  Conn* c = nullptr;

 protected:
  Want field(std::string_view key, int& index) override {
    if (key == "id") return index = 0, c->ID.clear(), str(&c->ID);
    if (key == "upload") return index = 1, c->Upload = 0, integer(&c->Upload);
    if (key == "download") return index = 2, c->Download = 0, integer(&c->Download);
    if (key == "start") return index = 3, c->Start.clear(), str(&c->Start);
    if (key == "chains") {
      c->Chains.clear();
      chains_.out = &c->Chains;
      return index = 4, array(&chains_);
    }
    if (key == "rule") return index = 5, c->Rule.clear(), str(&c->Rule);
    if (key == "rulePayload") return index = 6, c->Payload.clear(), str(&c->Payload);
    if (key == "metadata") {
      c->Meta = Metadata{};
      meta_.m = &c->Meta;
      return index = 7, object(&meta_);
    }
    return {};
  }

 private:
  Strings chains_;
  MetaFields meta_;
};

class ConnList : public Shape {
 public:
  std::vector<Conn>* out = nullptr;
  void begin() override { bad_ = false; }
  Want element() override {
    fields_.c = &out->emplace_back();
    return object(&fields_);
  }
  void settled(bool ok) override { bad_ |= !ok; }
  bool done() override { return !bad_; }

 private:
  ConnFields fields_;
  bool bad_ = false;
};

// The totals of GET /connections, and its list when conns is set.
class ConnsTop : public Fields {
 public:
  Totals* t = nullptr;
  std::vector<Conn>* conns = nullptr;

 protected:
  Want field(std::string_view key, int& index) override {
    if (key == "downloadTotal") return index = 0, t->Download = 0, integer(&t->Download);
    if (key == "uploadTotal") return index = 1, t->Upload = 0, integer(&t->Upload);
    if (key == "connections" && conns) {
      conns->clear();
      list_.out = conns;
      return index = 2, array(&list_);
    }
    return {};
  }

 private:
  ConnList list_;
};

// One field of the top-level object.
class OneField : public Fields {
 public:
  OneField(std::string_view key, Want want) : key_(key), want_(want) {}

 protected:
  Want field(std::string_view key, int& index) override {
    if (key != key_) return {};
    if (want_.kind == Want::Str) static_cast<std::string*>(want_.dst)->clear();
    if (want_.kind == Want::Num) *static_cast<double*>(want_.dst) = 0;
    return index = 0, want_;
  }

 private:
  std::string_view key_;
  Want want_;
};

// The parser's events, routed by a stack of the open objects and arrays.
class Reader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Reader(Shape* root) : next_(object(root)) {}
  bool ok() const { return ok_; }

  bool null() override {
    take();
    settle(true);
    return true;
  }
  bool boolean(bool) override {
    settle(take().kind == Want::Skip);
    return true;
  }
  bool number_integer(number_integer_t v) override {
    Want w = take();
    settle(w.kind == Want::Skip || putInt(w, v) || putNum(w, double(v)));
    return true;
  }
  bool number_unsigned(number_unsigned_t v) override {
    Want w = take();
    bool fits = v <= uint64_t(std::numeric_limits<int64_t>::max());
    settle(w.kind == Want::Skip || (fits && putInt(w, int64_t(v))) || putNum(w, double(v)));
    return true;
  }
  bool number_float(number_float_t v, const string_t&) override {
    Want w = take();
    settle(w.kind == Want::Skip || putNum(w, v));
    return true;
  }
  bool string(string_t& s) override {
    Want w = take();
    if (w.kind == Want::Str && w.dst) *static_cast<std::string*>(w.dst) = s;
    settle(w.kind == Want::Skip || w.kind == Want::Str);
    return true;
  }
  bool binary(binary_t&) override { return false; }  // not in JSON text

  bool start_object(std::size_t) override { return open(Want::Object); }
  bool key(string_t& k) override {
    Shape* s = stack_.back().shape;
    next_ = s ? s->member(k) : Want{};
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Want::Array); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  struct Frame {
    Shape* shape;  // null: passed over
    bool array;
    bool fits;  // the value has the type that was wanted
  };

  // The want of the value that starts now.
  Want take() {
    if (stack_.empty() || !stack_.back().array) return next_;
    Shape* s = stack_.back().shape;
    return s ? s->element() : Want{};
  }

  // A value has been read.
  void settle(bool ok) {
    if (stack_.empty()) {
      ok_ = ok;
    } else if (Shape* s = stack_.back().shape) {
      s->settled(ok);
    }
  }

  bool open(Want::Kind kind) {
    if (stack_.size() >= kMaxJSONDepth) return false;
    Want w = take();
    Shape* s = w.kind == kind ? w.shape : nullptr;
    if (s) s->begin();
    stack_.push_back({s, kind == Want::Array, w.kind == kind || w.kind == Want::Skip});
    return true;
  }

  bool close() {
    Frame f = stack_.back();
    stack_.pop_back();
    settle(f.fits && (!f.shape || f.shape->done()));
    return true;
  }

  static bool putInt(const Want& w, int64_t v) {
    if (w.kind != Want::Int) return false;
    if (w.dst) *static_cast<int64_t*>(w.dst) = v;
    return true;
  }
  static bool putNum(const Want& w, double v) {
    if (w.kind != Want::Num) return false;
    if (w.dst) *static_cast<double*>(w.dst) = v;
    return true;
  }

  Want next_;
  std::vector<Frame> stack_;
  bool ok_ = false;
};

bool read(std::string_view body, Shape& root) {
  Reader r(&root);
  try {
    return nlohmann::json::sax_parse(body.begin(), body.end(), &r) && r.ok();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool decodeMode(std::string_view body, std::string& mode) {
  OneField top("mode", str(&mode));
  return read(body, top);
}

bool decodeProxy(std::string_view body, Proxy& p, bool entries) {
  ProxyFields top;
  top.p = &p;
  top.keepAll = entries;
  return read(body, top);
}

bool decodeProxies(std::string_view body, std::map<std::string, Proxy>& out) {
  ProxiesTop top;
  top.map.out = &out;
  return read(body, top);
}

bool decodeTotals(std::string_view body, Totals& t) {
  ConnsTop top;
  top.t = &t;
  return read(body, top);
}

bool decodeConnections(std::string_view body, Connections& out) {
  ConnsTop top;
  top.t = &out.Total;
  top.conns = &out.Conns;
  return read(body, top);
}

bool decodeDelay(std::string_view body, double& delay) {
  OneField top("delay", number(&delay));
  return read(body, top);
}

}  // namespace zol::ctl
