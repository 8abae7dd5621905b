// A service reply body through the JSON reader and every record reader the
// endpoints use. A decoded value's compact JSON must read back to the same
// text; the error texts stay short.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/reply.h"
#include "base/quote.h"
#include "check.h"

using namespace zol::api;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto any = decodeValue(in)) {
    std::string once = any->json();
    auto back = decodeValue(once);
    FUZZ_CHECK(back && back->json() == once, "compact JSON does not read back: %s", once.c_str());
    (void)str(*any);
    (void)toInt64(*any);
  }

  auto reply = decodeObject(in);
  if (reply) {
    const Value& d = dataOf(*reply);
    (void)pick(*reply, {"auth_data", "token", "subscribe_url", "email"});
    for (const auto& [k, v] : d.members()) {
      (void)str(v);
      (void)toInt64(v);
    }
    (void)toInt64(str((*reply)["code"]));
    (void)errorMessage(*reply);
  }

  std::string s = snippet(in);
  FUZZ_CHECK(zol::runeCount(s) <= 123, "snippet longer than 120 code points and the ellipsis: %zu",
             zol::runeCount(s));
  return 0;
}
