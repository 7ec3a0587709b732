// The probe: finds the table of a position by its material, builds the two piece lists, takes
// the index from the table's function for the side to move and turns the stored entry into a
// mate distance. Nothing here allocates or locks: the engine serialises its probes.
#include <array>
#include <cstdio>
#include <cstdlib>

#include "tablebases/tb.h"

std::atomic<int32_t> tbHits{0};

namespace {

// Board codes: 0 black king, 1-5 black Q R B N P, 6 empty, 7-11 white P N B R Q, 12 white king.
constexpr int32_t WHITE_KING_SLOT = 10;
constexpr int32_t BLACK_KING_SLOT = 11;
constexpr int32_t NOTHING_SLOT = 12;
constexpr uint8_t EMPTY_CODE = 6;

// The count slot of every byte a board may hold: 0-9 the material (white P N B R Q, black
// P N B R Q), then the two kings; empty squares and bytes that name no piece count nothing.
constexpr std::array<uint8_t, 256> countSlots = [] {
    std::array<uint8_t, 256> slots{};
    for (uint8_t& slot : slots) slot = NOTHING_SLOT;
    for (int32_t kind = 0; kind < 5; ++kind) {
        slots[7 + kind] = static_cast<uint8_t>(kind);      // white pawn (7) to queen (11)
        slots[5 - kind] = static_cast<uint8_t>(5 + kind);  // black pawn (5) to queen (1)
    }
    slots[12] = WHITE_KING_SLOT;
    slots[0] = BLACK_KING_SLOT;
    return slots;
}();

// A mate further away than this is no answer: only a damaged 16-bit file can claim one, and
// the engine's mate band does not reach it.
constexpr int32_t MAX_MATE_MOVES = 500;

// kppkp with black to move: seven positions mated in 128 moves, one more than an 8-bit entry
// can hold; they are answered without reading.
constexpr int32_t KPPKP_ID = 36;
constexpr uint64_t kppkpMatedIn128[] = {56802428, 56811076, 56849992, 56858640,
                                        59592489, 67775659, 71071628};

}  // namespace

int32_t HostProbeTablebase(const uint8_t board[64], int32_t side, int32_t epSquare, int32_t* score) {
    // One pass over the pieces counts them and fills the two piece lists.
    int32_t counts[13] = {};
    TbPieceList white{}, black{};
    for (int32_t square = 0; square < 64; ++square) {
        if (board[square] == EMPTY_CODE) continue;
        const int32_t slot = countSlots[board[square]];
        const int32_t n = counts[slot]++;
        // Every table has at most three pieces of a kind per side: a fourth finds no table
        // below and needs no list slot.
        if (slot < 5) {
            if (n < 3) white.squares[3 * slot + n] = square;
        } else if (slot < 10) {
            if (n < 3) black.squares[3 * (slot - 5) + n] = square;
        } else if (slot == WHITE_KING_SLOT) {
            white.squares[15] = square;
        } else if (slot == BLACK_KING_SLOT) {
            black.squares[15] = square;
        }
    }
    // Without exactly one king per side the position is no position of any table.
    if (counts[WHITE_KING_SLOT] != 1 || counts[BLACK_KING_SLOT] != 1) return 0;

    int32_t id = tbFindByMaterial(counts);
    if (id == 0) return 0;

    int32_t tableSide;
    const TbPieceList* first;
    const TbPieceList* second;
    int32_t flip;
    if (id > 0) {
        tableSide = side > 0 ? 0 : 1;
        first = &white;
        second = &black;
        flip = 0;
    } else {
        id = -id;
        tableSide = side > 0 ? 1 : 0;
        first = &black;
        second = &white;
        flip = 1;
    }
    if (!tbSideAvailable(id, tableSide)) return 0;

    int64_t index = tbTables[id].index[tableSide](first, second, epSquare != 0 ? epSquare : TB_NO_EP, flip);
    // A negative index is as far outside the side as a large one.
    int32_t value = tbProbe(id, tableSide, static_cast<uint64_t>(index));
    if (value == TB_UNKNOWN) return 0;

    int32_t result = 0;
    if (value > 0) {
        int32_t moves = 32767 - value;  // mates in moves
        if (moves > MAX_MATE_MOVES) return 0;
        result = moves;
    } else if (value < 0) {
        int32_t moves = value + 32767;  // is mated in moves; -32768 would be -1 moves
        if (moves < 0 || moves > MAX_MATE_MOVES) return 0;
        result = -moves - 1;
    }
    *score = result;
    tbHits.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

int32_t tbSideAvailable(int32_t id, int32_t side) {
    const TbTable& table = tbTables[id];
    if (table.flags & TB_SYMMETRIC) side = 0;
    for (const char* name : table.fileName[side])
        if (name) return 1;
    return 0;
}

int32_t tbProbe(int32_t id, int32_t side, uint64_t index) {
    if (id < 1 || id > TB_TABLE_COUNT) tbAssertFailed(6146);
    const TbTable& table = tbTables[id];
    if (table.flags & TB_SYMMETRIC) side = 0;
    // The files end at the side's length; an index at or past it (an argument outside the index
    // function's contract) names nothing stored.
    if (index >= static_cast<uint64_t>(table.length[side])) return TB_UNKNOWN;
    if (cacheBlockCount == 0 || !table.buckets[side]) return TB_UNKNOWN;

    if (table.flags & TB_16BIT) {
        uint32_t chunk = static_cast<uint32_t>(index >> 12);
        uint32_t offset = static_cast<uint32_t>(index & 0xfff) * 2;
        int32_t low = tbFetchByte(id, side, chunk, offset);
        if (low == TB_UNKNOWN) return TB_UNKNOWN;
        int32_t high = tbFetchByte(id, side, chunk, offset + 1);
        if (high == TB_UNKNOWN) return TB_UNKNOWN;
        return high * 256 + (low & 0xff);
    }

    if (id == KPPKP_ID && side == 1)
        for (uint64_t special : kppkpMatedIn128)
            if (index == special) return -TB_SCORE_BIAS + 1;
    int32_t entry = tbFetchByte(id, side, static_cast<uint32_t>(index >> 13), static_cast<uint32_t>(index & 0x1fff));
    if (entry == TB_UNKNOWN || entry == 127) return TB_UNKNOWN;
    if (entry == 0) return 0;
    if (entry > 0) return entry + TB_SCORE_BIAS;  // mates in 127 - entry
    if (entry == -128) return TB_SCORE_BIAS;      // mates in 127
    if (entry == -127) return -TB_SCORE_BIAS;     // is mated in 127
    return entry - TB_SCORE_BIAS;                 // is mated in 127 + entry
}

void tbAssertFailed(uint32_t line) {
    std::fprintf(stderr, "assertion at line %u failed\n", line);
    std::exit(33);
}

void tbOutOfMemory(size_t bytes) {
    std::printf("*** Cannot allocate %d bytes of memory\n", static_cast<int>(bytes));
    std::fflush(stdout);
    std::exit(1);
}
