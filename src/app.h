#pragma once
#include <string>
#include <vector>
namespace zol {
int run(const std::vector<std::string>& args);
}
