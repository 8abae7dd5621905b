/*
 * Makes new files owner-only before zol::run gets the arguments.
 */
#include <sys/stat.h>

#include <string>
#include <vector>

#include "app.h"

int main(int argc, char** argv) {
  ::umask(077);
  std::vector<std::string> args(argv + 1, argv + argc);
  return zol::run(args);
}
