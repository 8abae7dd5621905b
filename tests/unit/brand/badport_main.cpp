#include <cstdio>
// Reaching main would mean the bad port was accepted.
int main() {
  std::puts("main reached");
  return 0;
}
