// Reading a whole file with plain system calls: the program keeps iostreams
// (and the locale machinery they bring into a static binary) out.
#pragma once

#include <string>

namespace zol {

// The whole content of path into out; false when it cannot be opened or read.
bool readWholeFile(const std::string& path, std::string& out);

}  // namespace zol
