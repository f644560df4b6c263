// Commits one signed overflow, on a value the compiler cannot see, and exits 0 if it survives.
// The sanitized build runs it to show that such a finding fails the run instead of only printing.
#include <climits>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    volatile int big = INT_MAX - 1 + (argc > 1 ? std::atoi(argv[1]) : 0);
    const int sum = big + 2;
    std::printf("survived %d\n", sum);
    return 0;
}
