// Pieces of the api module shared between its files and its tests.
#pragma once

#include <string>
#include <string_view>

#include "api/api.h"

namespace zol::api {

// A zol::Error with that text and an APIError payload.
zol::Error apiError(int status, std::string message);
// Trimmed, one leading lower-case "v" dropped, inner white space removed; "dev" when empty.
std::string cleanVersion(std::string_view v);

// The largest reply body taken from the service or the subscription host;
// a longer one fails the call.
inline constexpr size_t kMaxReply = size_t(16) << 20;

// A transport failure as an API error: "network error: " + what happened.
zol::Error netError(const http::Failure& f);

// Reads the reply of Login and VerifyLogin.
Result<SignIn> loginResult(const Value& reply);

// The device name from its inputs: platform name, model text (OpenWrt only),
// host name and architecture label.
std::string composeDeviceName(std::string_view platform, std::string_view model, std::string_view host,
                              std::string_view arch);

}  // namespace zol::api
