// Stand-in until the probe lands: no probe is answered.
#include <cstdio>
#include <cstdlib>

#include "tablebases/tb.h"

std::atomic<int32_t> tbHits{0};

int32_t HostProbeTablebase(const uint8_t board[64], int32_t side, int32_t epSquare, int32_t* score) {
    (void)board;
    (void)side;
    (void)epSquare;
    (void)score;
    return 0;
}
int32_t tbSideAvailable(int32_t id, int32_t side) {
    (void)id;
    (void)side;
    return 0;
}
int32_t tbProbe(int32_t id, int32_t side, uint64_t index) {
    (void)id;
    (void)side;
    (void)index;
    return TB_UNKNOWN;
}
void tbAssertFailed(uint32_t line) {
    std::fprintf(stderr, "assertion at line %u failed\n", line);
    std::exit(33);
}
