// The listener ports of the client under test: the test build's own
// (ZOL_TEST_MIXED_PORT and ZOL_TEST_CONTROLLER_PORT in cmake/brand.cmake),
// read from the generated brand header, never the product's.
#pragma once

#include <string>

#include "brand_config.h"

namespace zol::e2e {

inline const std::string kMixedPort = ZOL_BRAND_TEST_MIXED_PORT;
inline const std::string kControllerPort = ZOL_BRAND_TEST_CONTROLLER_PORT;
inline const int kControllerPortN = std::stoi(kControllerPort);

}  // namespace zol::e2e
