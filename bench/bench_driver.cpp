// A fixed number of blocks through one chain, for instruction counts under
// callgrind: the difference between two runs of different lengths is the
// cost of the blocks alone.
//   qvx_bench_driver container|packed|hand N BLOCK ITER
#include "bench/BenchKit.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s container|packed|hand N BLOCK ITER\n", argv[0]);
        return 2;
    }
    const char* mode = argv[1];
    const int n = atoi(argv[2]);
    const DWORD cb = DWORD(strtoul(argv[3], nullptr, 10));
    const long iter = atol(argv[4]);
    if (n < 1 || cb == 0 || iter < 0) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    std::unique_ptr<bench::Chain> pChain;
    if (!strcmp(mode, "container")) pChain = bench::MakeContainerChain(n, cb, 16, false);
    else if (!strcmp(mode, "packed")) pChain = bench::MakeContainerChain(n, cb, 24, false);
    else if (!strcmp(mode, "hand")) pChain = bench::MakeHandChain(n, cb, false);
    else {
        fprintf(stderr, "unknown mode %s\n", mode);
        return 2;
    }
    if (!pChain) {
        fprintf(stderr, "set-up failed\n");
        return 1;
    }
    // The same warm-up in every run, so that it cancels with start-up.
    for (int i = 0; i < 16; ++i)
        if (!pChain->RunBlock(cb)) return 1;
    for (long i = 0; i < iter; ++i)
        if (!pChain->RunBlock(cb)) {
            fprintf(stderr, "block %ld failed\n", i);
            return 1;
        }
    return 0;
}
