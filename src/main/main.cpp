#include <cstdio>

int main() {
    std::puts("kiv 0.5.0");
    return 0;
}
