#include "app.h"
namespace zol {
int run(const std::vector<std::string>& args) { return 1; }
}
