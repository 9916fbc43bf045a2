#include <cstdio>

int main() {
  std::puts("marlune");
  return 0;
}
