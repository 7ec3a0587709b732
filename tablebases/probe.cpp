// Stand-in until the probe lands: no probe is answered.
#include "tablebases/tb.h"

std::atomic<int32_t> tbHits{0};

int32_t HostProbeTablebase(const uint8_t board[64], int32_t side, int32_t epSquare, int32_t* score) {
    (void)board;
    (void)side;
    (void)epSquare;
    (void)score;
    return 0;
}
