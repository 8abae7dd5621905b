#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/http.h"

namespace zol::http {
namespace {

// libcurl is linked in, but initialised (with TLS) only by the first request.
TEST(HttpInit, OnlyARequestInitialisesTheLibrary) {
  Client c(Limits{});
  EXPECT_FALSE(Loaded());
  // A loopback port that is bound but not listening: the request is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/";
  Outcome o = c.Do(Context::Background(), req);
  ::close(fd);
  EXPECT_TRUE(Loaded());
  ASSERT_TRUE(o.failure);
  EXPECT_FALSE(o.connected);
  EXPECT_EQ(o.failure->kind, FailKind::Other) << o.failure->message;
}

// A process that forgoes TLS never starts libcurl: a request fails at once.
TEST(HttpInit, ARequestAfterForgoingTLSFailsUnstarted) {
  if (Loaded()) GTEST_SKIP() << "libcurl was started by an earlier test in this process";
  ForgoTLS();
  EXPECT_TRUE(TLSForgone());
  Client c(Limits{});
  Request req;
  req.url = "https://127.0.0.1:1/";
  Outcome o = c.Do(Context::Background(), req);
  ASSERT_TRUE(o.failure);
  EXPECT_FALSE(o.connected);
  EXPECT_EQ(o.failure->message, "this command makes no network requests");
  EXPECT_FALSE(Loaded());
}

}  // namespace
}  // namespace zol::http
