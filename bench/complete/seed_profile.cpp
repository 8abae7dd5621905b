// Writes a generated profile of N proxies (bench/patch/gen.h) as the cached
// profile of the data directory DIR, as `refresh` would store it.
//
//   seed_profile DIR N
#include <cstdio>
#include <cstdlib>

#include "gen.h"
#include "store/store.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: seed_profile DIR N\n");
    return 2;
  }
  auto st = zol::store::Open(argv[1]);
  if (!st) {
    std::fprintf(stderr, "seed_profile: %s\n", st.error().message().c_str());
    return 1;
  }
  int n = std::atoi(argv[2]);
  auto p = zol::patch::bench::generateProfile(n, 200, false);
  if (auto r = st->SaveProfile(p.text); !r) {
    std::fprintf(stderr, "seed_profile: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
