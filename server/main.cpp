#include <cstdio>

int main() {
  std::fprintf(stderr, "tarvelo: em construção\n");
  return 1;
}
