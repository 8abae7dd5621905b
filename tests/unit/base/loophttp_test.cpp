/*
 * Runs the small loopback HTTP client against a fake server that plays back chosen replies. The
 * tests cover how a body is delimited, the size cap, the time limit and the request as sent.
 * Failures carry a stage: ErrUnreachable until a valid head has arrived, ErrBodyRead once the body
 * is being read, and ErrTooLarge for a body over the cap. An HTTP status such as 404 or 500 is an
 * ordinary result, not an error.
 */
#include "base/loophttp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "fakeserver.h"

namespace zol::loophttp {
namespace {

using testing::FakeServer;
using testing::HttpReply;
using testing::HttpRequest;

// The default cap lies well above the small bodies in the tables, so it plays no part unless a
// test passes its own.
Result<Response> get(int port, size_t cap = 1000) {
  Request req;
  req.target = "/x";
  return Do(Context::Background(), port, req, std::chrono::seconds(5), cap);
}

TEST(LoopHTTP, BodyFramings) {
  struct Case {
    const char* name;
    std::string raw;
    int status;
    std::string body;
  };
  // Chunk sizes are hexadecimal: the chunked case sends 3 bytes and then A, which is 10, so 13
  // bytes are expected, without the extension or the trailer.
  Case cases[] = {
      {"content length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"bare line ends", "HTTP/1.1 200 OK\nContent-Length: 2\n\nhi", 200, "hi"},
      {"chunked with extension and trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\nA\r\n0123456789\r\n0\r\nT: 1\r\n\r\n",
       200, "abc0123456789"},
      {"to the end of the connection", "HTTP/1.1 500 Oops\r\n\r\nbroken", 500, "broken"},
      {"interim answer skipped", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}",
       404, "{}"},
      {"no body on 204", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"redirect handed back", "HTTP/1.1 302 Found\r\nLocation: /y\r\nContent-Length: 0\r\n\r\n", 302, ""},
  };
  for (const auto& tc : cases) {
    HttpReply rep;
    rep.raw = tc.raw;
    FakeServer srv([&](const HttpRequest&) { return rep; });
    auto r = get(srv.port());
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->body, tc.body) << tc.name;
    // One request per case shows that nothing is retried and that the 302 is not followed.
    EXPECT_EQ(srv.requests().size(), 1u) << tc.name;
  }
}

TEST(LoopHTTP, LargeBodiesArriveWholeInEveryFraming) {
  // Bodies around the size of one read from the socket and far past it, so
  // that they come in many reads and the head's read already holds a part:
  // Content-Length, chunked (1000-byte chunks, and one chunk of the whole
  // body), to the end of the connection. A body cut short is an error.
  for (size_t size : {size_t(0), size_t(65535), size_t(65536), size_t(65537), size_t(300001)}) {
    std::string body(size, '\0');
    // The first term repeats every 26 bytes, so the second shifts the pattern by one letter in
    // each block of 4096. A lost, repeated or swapped block then changes the content: byte 4096 is
    // 'v', where the first term alone would give 'u'.
    for (size_t i = 0; i < size; i++) body[i] = char('a' + (i * 7 + i / 4096) % 26);
    // Sends the body as one chunk, its size in hex, followed by the closing zero chunk; 65536
    // bytes start with "10000". An empty body is just the closing chunk, since a chunk of size
    // zero already means the end.
    auto chunk = [](const std::string& b) {
      char head[32];
      std::snprintf(head, sizeof head, "%zx\r\n", b.size());
      return b.empty() ? std::string("0\r\n\r\n") : head + b + "\r\n0\r\n\r\n";
    };
    std::string framings[] = {
        "",  // Content-Length
        "",  // chunks of 1000
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(body),
        "HTTP/1.1 200 OK\r\n\r\n" + body,
    };
    for (int framing = 0; framing < 4; framing++) {
      HttpReply rep;
      rep.body = body;
      rep.chunked = framing == 1;
      // The first two framings leave raw empty, so the reply is made from body and chunked
      // instead.
      rep.raw = framings[framing];
      FakeServer srv([&](const HttpRequest&) { return rep; });
      auto r = get(srv.port(), 1 << 20);
      ASSERT_TRUE(r) << size << "/" << framing << ": " << r.error().message();
      EXPECT_EQ(r->body.size(), size) << framing;
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two bodies of up to 300001
      // bytes.
      EXPECT_TRUE(r->body == body) << size << "/" << framing;
    }
    if (size == 0) continue;
    HttpReply cut;
    // The header promises one byte more than is sent, so the connection ends inside the body:
    // 65535 bytes are announced as 65536.
    cut.raw = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size + 1) + "\r\n\r\n" + body;
    FakeServer srv([&](const HttpRequest&) { return cut; });
    auto r = get(srv.port(), 1 << 20);
    ASSERT_FALSE(r) << size;
    EXPECT_TRUE(is(r.error(), ErrBodyRead)) << r.error().message();
  }
}

TEST(LoopHTTP, ABodyOverTheCapFailsInEveryFraming) {
  // Framings: Content-Length, chunked (chunks of 1000 bytes), to the end of
  // the connection. A body of exactly the cap is taken whole; one byte more
  // is an error, never a shortened body.
  for (size_t size : {size_t(1234), size_t(1235), size_t(5000)}) {
    std::string body(size, 'x');
    for (int framing = 0; framing < 3; framing++) {
      HttpReply rep;
      rep.body = body;
      // With chunks of 1000 the cap of 1234 falls inside the second one, so the sum over the
      // chunks has to be checked, not the size of a single chunk.
      if (framing == 1) rep.chunked = true;
      if (framing == 2) rep.raw = "HTTP/1.1 200 OK\r\n\r\n" + body;
      FakeServer srv([&](const HttpRequest&) { return rep; });
      auto r = get(srv.port(), 1234);
      if (size == 1234) {
        ASSERT_TRUE(r) << framing << ": " << r.error().message();
        EXPECT_EQ(r->body, body) << framing;
      } else {
        ASSERT_FALSE(r) << size << "/" << framing;
        EXPECT_TRUE(is(r.error(), ErrTooLarge)) << r.error().message();
        // An oversized reply must stay distinct from a broken transfer, so the two errors may not
        // match each other.
        EXPECT_FALSE(is(r.error(), ErrBodyRead));
        // The message names the cap, not the size of the reply, and so reads the same for 1235 and
        // 5000 bytes.
        EXPECT_EQ(r.error().message(), "reply larger than 1234 bytes");
      }
    }
  }
}

TEST(LoopHTTP, FailuresAreStaged) {
  struct Case {
    const char* name;
    std::string raw;
    // Points at the shared error object, which is() matches by identity and not by text.
    const Error* stage;
  };
  // The last four cases have a good status line, so even an unusable Content-Length counts as a
  // body failure. In the chunk without its line end, size 3 takes "abc" and then "def" stands
  // where the line end is due.
  Case cases[] = {
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", &ErrUnreachable},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", &ErrUnreachable},
      {"closed inside the head", "HTTP/1.1 200 OK\r\nContent-", &ErrUnreachable},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", &ErrBodyRead},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", &ErrBodyRead},
      {"chunk without its line end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcdef\r\n0\r\n\r\n",
       &ErrBodyRead},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", &ErrBodyRead},
  };
  for (const auto& tc : cases) {
    HttpReply rep;
    rep.raw = tc.raw;
    FakeServer srv([&](const HttpRequest&) { return rep; });
    auto r = get(srv.port());
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(is(r.error(), *tc.stage)) << tc.name << ": " << r.error().message();
  }
}

TEST(LoopHTTP, DeadlineCoversHeadAndBody) {
  struct Case {
    const char* name;
    HttpReply reply;
    const Error* stage;
  };
  HttpReply silent;
  silent.delayMs = 5000;
  HttpReply stalled;
  // The head is complete but just 2 of 10 bytes follow, and the connection is then held open, so
  // the read can end early only through the deadline.
  stalled.raw = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab";
  stalled.holdMs = 5000;
  Case cases[] = {{"no answer", silent, &ErrUnreachable}, {"body stalls", stalled, &ErrBodyRead}};
  for (const auto& tc : cases) {
    FakeServer srv([&](const HttpRequest&) { return tc.reply; });
    auto t0 = std::chrono::steady_clock::now();
    auto r = Do(Context::Background(), srv.port(), Request{}, std::chrono::milliseconds(200), 100);
    ASSERT_FALSE(r) << tc.name;
    EXPECT_TRUE(is(r.error(), *tc.stage)) << tc.name << ": " << r.error().message();
    // The bound of 2 s sits between the 200 ms limit and the server's 5 s: it catches a client
    // that waits for the server, yet leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2)) << tc.name;
  }
  // A cancelled context ends the wait as well.
  FakeServer srv([&](const HttpRequest&) { return silent; });
  // The server's delay of 5 s and the client's limit of 10 s both exceed the 2 s bound below, so
  // the cancel after 100 ms is what has to end the call.
  auto ctx = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  auto r = Do(ctx, srv.port(), Request{}, std::chrono::seconds(10), 100);
  // The join comes before the ASSERT, because a failed ASSERT returns and destroying a thread that
  // is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST(LoopHTTP, SendsTheRequestAsAsked) {
  FakeServer srv([](const HttpRequest&) { return HttpReply{}; });
  Request req;
  req.method = "PUT";
  req.target = "/configs?force=true";
  req.headers = {{"Authorization", "Bearer x"}};
  req.body = R"({"payload":"a"})";
  auto r = Do(Context::Background(), srv.port(), req, std::chrono::seconds(5), 100);
  ASSERT_TRUE(r) << r.error().message();
  // The requests are looked at after the call has succeeded, so the first entry is there.
  auto got = srv.requests().at(0);
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/configs?force=true");
  EXPECT_EQ(got.headers["authorization"], "Bearer x");
  // The request sets no Host header; the client adds it, with the port. Names are looked up in
  // lower case although Authorization was sent capitalised.
  EXPECT_EQ(got.headers["host"], "127.0.0.1:" + std::to_string(srv.port()));
  EXPECT_EQ(got.body, req.body);
}

}  // namespace
}  // namespace zol::loophttp
