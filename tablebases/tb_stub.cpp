// Stand-in for the tablebase access until it lands: no tables are registered and no probe is
// answered, so the engine is given a piece limit of 0 and never probes.
#include "host/host.h"

int32_t HostProbeTablebase(const uint8_t board[64], int32_t side, int32_t epSquare, int32_t* score) {
    (void)board;
    (void)side;
    (void)epSquare;
    (void)score;
    return 0;
}

int32_t tbInit(const char* pathList) {
    (void)pathList;
    return 0;
}

void tbSetCache(uint8_t* memory, uint32_t bytes) {
    (void)memory;
    (void)bytes;
}
