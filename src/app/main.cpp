#include <cstdio>

// The server start is not wired up yet: the program says so instead of
// pretending to run.
int main() {
  std::fprintf(stderr, "kl3server: the server start is not built yet; nothing to run.\n");
  return 1;
}
