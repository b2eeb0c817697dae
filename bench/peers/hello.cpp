// A plain C++ hello-world built the same way as kavrel: the start-up peer.
#include <cstdio>

int main() {
    std::puts("hello");
    return 0;
}
