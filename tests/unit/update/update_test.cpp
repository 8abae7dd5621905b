/*
 * Checks the update logic from version strings up to a fetched manifest. The version, evaluation
 * and notes tests pass text straight to the functions, while the size-cap test sends Check over
 * HTTP to a local fake server, whose address it puts in an environment variable. Evaluate and
 * Check both return a result around an optional: the outer layer says whether the manifest was
 * usable, the inner one whether an update is on offer.
 */
#include "update/update.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "brand/brand.h"
#include "fakeserver.h"

namespace zol::update {
namespace {

// Parts compare as numbers, so 1.0.18 beats 1.0.9 although it sorts lower as text. Missing parts
// count as zero and a suffix is ignored. A string that is no version ranks below a real one and
// ties with another such string.
TEST(Version, CompareAndParse) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {{"1.0.18", "1.0.9", 1},   {"v1.2", "1.2.0.0", 0}, {"1.2.3-beta", "1.2.3", 0},
               {"dev", "1.0.0", -1},     {"dev", "x", 0},         {"1.0.0", "dev", 1},
               {"2147483647", "1", 1},   {"1.2 rc", "1.2", 0},    {"1.0.0+build", "1.0.1", -1}};
  for (const auto& c : cases) EXPECT_EQ(Compare(c.a, c.b), c.want) << c.a << " vs " << c.b;

  EXPECT_EQ(*parse("v7"), (std::array<int32_t, 4>{7, 0, 0, 0}));
  // Each part must fit int32_t: 2147483647 parses in the table above, 2147483648 does not.
  for (const char* bad : {"1.2.3.4.5", "1..2", "", "v", "2147483648", "1.-2", "V1", "1.x"})
    EXPECT_FALSE(parse(bad).has_value()) << bad;
  EXPECT_TRUE(IsRelease(" v1.0.18 "));
  EXPECT_FALSE(IsRelease("dev"));
}

TEST(Check, AManifestOverTheCapIsAnError) {
  // Valid JSON padded to exactly the cap is read whole; one byte more fails
  // instead of being cut (and then read as some other document).
  std::string body = R"({"linux":{"version":"1.0.0"}})";
  // Trailing spaces are legal JSON whitespace, so the padding changes the size but not the
  // meaning.
  body.resize(kMaxManifestBytes, ' ');
  // The handler captures body by reference, so appending to it later changes what the next request
  // receives.
  testing::FakeServer srv([&](const testing::HttpRequest&) { return testing::jsonReply(200, body); });
  std::string env = brand::Env("UPDATE_URL");
  ::setenv(env.c_str(), ("http://127.0.0.1:" + std::to_string(srv.port()) + "/version.json").c_str(), 1);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(10));
  auto whole = Check(ctx, "1.0.0");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_FALSE(whole->has_value());  // nothing newer
  body += "x";
  auto over = Check(ctx, "1.0.0");
  ::unsetenv(env.c_str());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "manifest larger than 256 KiB");
}

// The entry is spliced in unescaped, so it must itself be JSON. The null sibling also makes these
// documents cover an empty platform entry.
std::string manifest(const std::string& entry) { return "{\"linux\":" + entry + ",\"openwrt\":null}"; }

// The URL is judged only once the version is newer, which is why ftp passes at 1.0.18 but fails at
// version 2. Types are checked across the whole document, so a bad merlin entry fails the linux
// lookup too.
TEST(Evaluate, Outcomes) {
  struct Case {
    const char* label;
    std::string doc;
    std::string err;     // expected error, or ""
    bool available;      // when no error
  } cases[] = {
      {"newer", manifest(R"({"version":"1.0.19","url":"https://dl.example/z.tgz"})"), "", true},
      {"same version, bad url ignored", manifest(R"({"version":"1.0.18","url":"ftp://x"})"), "", false},
      {"no entry for platform", R"({"merlin":{"version":"9.9"}})", "", false},
      {"empty version", manifest(R"({"version":"  "})"), "", false},
      {"null manifest", "null", "", false},
      {"five numbers", manifest(R"({"version":"1.2.3.4.5","url":"https://x/"})"), "manifest version invalid", false},
      {"bare dash", manifest(R"({"version":"2.0-","url":"https://x/"})"), "manifest version invalid", false},
      {"v and suffix accepted", manifest(R"({"version":"v2.0.0-rc.1","url":"https://x/a"})"), "", true},
      {"space in url", manifest(R"({"version":"2","url":"https://x/a b"})"), "manifest download url invalid", false},
      {"ftp url", manifest(R"({"version":"2","url":"ftp://x/a"})"), "manifest download url invalid", false},
      {"no host", manifest(R"({"version":"2","url":"https:///a"})"), "manifest download url invalid", false},
      {"not json", "<html>", "manifest is not valid JSON", false},
      {"list", "[1]", "manifest is not valid JSON", false},
      {"wrong field type", manifest(R"({"version":2})"), "manifest is not valid JSON", false},
      {"wrong type elsewhere", R"({"linux":{"version":"2","url":"https://x/"},"merlin":{"urls":[]}})",
       "manifest is not valid JSON", false},
  };
  for (const auto& c : cases) {
    auto r = Evaluate(c.doc, "linux", "1.0.18");
    if (!c.err.empty()) {
      ASSERT_FALSE(r.has_value()) << c.label;
      EXPECT_EQ(r.error().message(), c.err) << c.label;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.label << ": " << r.error().message();
    EXPECT_EQ(r->has_value(), c.available) << c.label;
  }
}

TEST(Evaluate, InfoFields) {
  std::string arch = ArchKey();
  // Inside the raw strings the backslash escapes reach the JSON parser untouched, and it turns
  // them into control characters.
  auto r = Evaluate(manifest(R"({"version":" 1.0.19 ","url":"https://dl.example/generic.tgz",)"
                             R"("urls":{")" + arch + R"(":"   "},"notes":"line1\r\nline2\u001b[0m","min":"1.0.19"})"),
                    "linux", "1.0.18");
  ASSERT_TRUE(r.has_value() && r->has_value());
  const Info& i = **r;
  EXPECT_EQ(i.Version, "1.0.19");
  EXPECT_EQ(i.URL, "https://dl.example/generic.tgz");  // blank arch URL ignored
  // Only the escape byte is removed; the "[0m" after it is ordinary text and stays.
  EXPECT_EQ(i.Notes, "line1\nline2[0m");
  // The running 1.0.18 is below min 1.0.19, which forces the update.
  EXPECT_TRUE(i.Force);

  auto arch2 = Evaluate(manifest(R"({"version":"1.0.19","url":"https://a/x","min":"1.0.18","urls":{")" + arch +
                                 R"(":"HTTPS://b.example/own.tgz"}})"),
                        "linux", "1.0.18");
  ASSERT_TRUE(arch2.has_value() && arch2->has_value());
  // The URL for this architecture wins over the general one, and its scheme comes back in lower
  // case.
  EXPECT_EQ((*arch2)->URL, "https://b.example/own.tgz");
  EXPECT_FALSE((*arch2)->Force);  // min equal to the running version
}

TEST(Notes, Sanitize) {
  std::string long2001(2001, 'a');
  EXPECT_EQ(sanitizeNotes(long2001), std::string(2000, 'a') + "\u2026");
  EXPECT_EQ(sanitizeNotes(std::string(2000, 'b')), std::string(2000, 'b'));
  // Tab and newline survive, other control characters vanish, including the two-byte U+0085, and
  // the invalid byte 0xff becomes U+FFFD.
  EXPECT_EQ(sanitizeNotes("  a\r\n\tb\x01\x7f\xc2\x85 c \xff "), "a\n\tb c \uFFFD");
  // Counted in characters, not bytes.
  std::string han;
  for (int i = 0; i < 2001; i++) han += "\u6e2f";
  std::string got = sanitizeNotes(han);
  // Each character takes three bytes in UTF-8, as does the ellipsis: 6003 bytes in all.
  EXPECT_EQ(got.size(), 2000 * 3 + 3);
}

}  // namespace
}  // namespace zol::update
