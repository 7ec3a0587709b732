// Attack tables (magic bitboards for rooks and bishops, leaper tables, rays, square masks) and
// the attack tests on the piece lists.
#include "engine/bitboard.h"

#include <cstring>

#include "engine/assert.h"

// Indexed by 0x88 square (the highest board square is 0x77, so 120 entries suffice).
// initSliderAttacks sets the board squares to the bit of their 0-63 index and leaves every
// off-board entry at 0.
uint64_t squareBit[120];
// Complement of squareBit, so `bb & squareClear[sq]` removes sq from a set. Off-board entries stay
// all ones and leave a set unchanged.
uint64_t squareClear[120];
// Example: k = 12 (e2) is rank 1, file 4, which gives 0x14.
int32_t squareOf64[64];
int32_t indexOf88[128];
// Indexed by 0-63 square but built from 0x88 steps, so a leap off the edge is rejected by onBoard
// and needs no file-wrap masks.
uint64_t knightAttacks[64];
uint64_t kingAttacks[64];
// rays[d][k] holds the squares from k (exclusive) to the board edge in direction d. The direction
// order pairs opposites, so d ^ 1 is the reverse of d, which attacksSquare relies on.
uint64_t rays[8][64];
// Holds the rook blocks of all 64 squares packed back to back, each of 1 << ROOK_BITS[k] entries:
// 4*4096 + 24*2048 + 36*1024 = 102400.
uint64_t rookAtts[ROOK_ATTS_SIZE];
// Bishop blocks packed the same way: 4*64 + 4*512 + 12*128 + 44*32 = 5248.
uint64_t bishopAtts[BISHOP_ATTS_SIZE];
// Filled per square by initSliderAttacks; a lookup needs mask, magic, bits and offset together.
SliderMagic rookMagics[64];
SliderMagic bishopMagics[64];

// One row per rank difference -7..+7, one column per file difference -7..+7 (the 16th
// column of each row is the gap between two 0x88 rows).
const uint8_t attackClass[239] = {
    10,  0,  0,  0,  0,  0,  0,  6,  0,  0,  0,  0,  0,  0, 10,  0,
     0, 10,  0,  0,  0,  0,  0,  6,  0,  0,  0,  0,  0, 10,  0,  0,
     0,  0, 10,  0,  0,  0,  0,  6,  0,  0,  0,  0, 10,  0,  0,  0,
     0,  0,  0, 10,  0,  0,  0,  6,  0,  0,  0, 10,  0,  0,  0,  0,
     0,  0,  0,  0, 10,  0,  0,  6,  0,  0, 10,  0,  0,  0,  0,  0,
     0,  0,  0,  0,  0, 10, 16,  6, 16, 10,  0,  0,  0,  0,  0,  0,
     0,  0,  0,  0,  0, 16, 75,  7, 75, 16,  0,  0,  0,  0,  0,  0,
     6,  6,  6,  6,  6,  6,  7,  0,  7,  6,  6,  6,  6,  6,  6,  0,
     0,  0,  0,  0,  0, 16, 43,  7, 43, 16,  0,  0,  0,  0,  0,  0,
     0,  0,  0,  0,  0, 10, 16,  6, 16, 10,  0,  0,  0,  0,  0,  0,
     0,  0,  0,  0, 10,  0,  0,  6,  0,  0, 10,  0,  0,  0,  0,  0,
     0,  0,  0, 10,  0,  0,  0,  6,  0,  0,  0, 10,  0,  0,  0,  0,
     0,  0, 10,  0,  0,  0,  0,  6,  0,  0,  0,  0, 10,  0,  0,  0,
     0, 10,  0,  0,  0,  0,  0,  6,  0,  0,  0,  0,  0, 10,  0,  0,
    10,  0,  0,  0,  0,  0,  0,  6,  0,  0,  0,  0,  0,  0, 10
};

// For each displacement (same indexing as attackClass), the DIRECTION_STEP index that leads from
// origin to target, or -1 when the two squares share no line. Example: entry 0 (7 ranks down, 7
// files left) is 5, south-west.
const int8_t lineDirection[239] = {
     5, -1, -1, -1, -1, -1, -1,  3, -1, -1, -1, -1, -1, -1,  7, -1,
    -1,  5, -1, -1, -1, -1, -1,  3, -1, -1, -1, -1, -1,  7, -1, -1,
    -1, -1,  5, -1, -1, -1, -1,  3, -1, -1, -1, -1,  7, -1, -1, -1,
    -1, -1, -1,  5, -1, -1, -1,  3, -1, -1, -1,  7, -1, -1, -1, -1,
    -1, -1, -1, -1,  5, -1, -1,  3, -1, -1,  7, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1,  5, -1,  3, -1,  7, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1, -1,  5,  3,  7, -1, -1, -1, -1, -1, -1, -1,
     1,  1,  1,  1,  1,  1,  1, -1,  0,  0,  0,  0,  0,  0,  0, -1,
    -1, -1, -1, -1, -1, -1,  6,  2,  4, -1, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1, -1,  6, -1,  2, -1,  4, -1, -1, -1, -1, -1, -1,
    -1, -1, -1, -1,  6, -1, -1,  2, -1, -1,  4, -1, -1, -1, -1, -1,
    -1, -1, -1,  6, -1, -1, -1,  2, -1, -1, -1,  4, -1, -1, -1, -1,
    -1, -1,  6, -1, -1, -1, -1,  2, -1, -1, -1, -1,  4, -1, -1, -1,
    -1,  6, -1, -1, -1, -1, -1,  2, -1, -1, -1, -1, -1,  4, -1, -1,
     6, -1, -1, -1, -1, -1, -1,  2, -1, -1, -1, -1, -1, -1,  4
};

// Multipliers found by tools/findmagics for the bit counts below; any set that maps every
// occupancy subset of a square to an entry holding its attack set will do.
const uint64_t ROOK_MAGICS[64] = {
    0x0080021620804001ull, 0x0040001000200041ull, 0x0200102200088040ull, 0x4080040800821000ull,
    0x2200020004200810ull, 0x4b00020c000d0008ull, 0x01000c4183000600ull, 0x2080010000402c80ull,
    0x8002800826864000ull, 0x0410802000884000ull, 0x0c01004010200100ull, 0x020300100100203cull,
    0x0450800801040080ull, 0x4010800200040080ull, 0x8804000208048110ull, 0x0c40800080004100ull,
    0xa2018880024004a0ull, 0x0080848020004004ull, 0x1010410010200101ull, 0x2010008008008010ull,
    0x0a08010004110008ull, 0x0802080104209040ull, 0x0080040090010802ull, 0x0280020000841069ull,
    0x080c400080248000ull, 0x2048850100224008ull, 0x00200800c0300040ull, 0x11400d0100201000ull,
    0x0041001100080204ull, 0x4802000200040810ull, 0x0100080c00103601ull, 0x0020084200043085ull,
    0x0100804000800022ull, 0x0460401000402002ull, 0x8309002001001044ull, 0x0000800800801000ull,
    0x0000800800800400ull, 0xb542040080800200ull, 0x1041000401000200ull, 0x000318b04a000401ull,
    0x0280082000484000ull, 0x0080400081010030ull, 0x0010002000108080ull, 0x012010002101000aull,
    0x0801000408010012ull, 0x0004008002008004ull, 0x0ad1005200110014ull, 0x4000004110820004ull,
    0x9400400080003080ull, 0x0000802200490200ull, 0x1521100080200280ull, 0x9021000824100100ull,
    0x0081080080840280ull, 0x0002000904100200ull, 0x0130024801302400ull, 0x0102008100442200ull,
    0x0080984063800101ull, 0x0016810201412812ull, 0x40200101603008c1ull, 0x2851100004082101ull,
    0x1049001002880005ull, 0x0081000804000201ull, 0x100020901208410cull, 0x0101064400813102ull,
};

const uint64_t BISHOP_MAGICS[64] = {
    0x24e0440c00802202ull, 0x00881808841a4500ull, 0x29c1021085004190ull, 0x18c4041080042020ull,
    0x0841104000008108ull, 0x890828080880c088ull, 0x0006021024062018ull, 0x2000404044104040ull,
    0x09000504104a0210ull, 0x0088390204040820ull, 0x4001420082008402ull, 0x028108048b001142ull,
    0x1c00140421001008ull, 0x0008021212200400ull, 0x080000581a082004ull, 0x3000048208027204ull,
    0x0120004044148482ull, 0x4021000808108090ull, 0x0084011808009452ull, 0x11c802242020e000ull,
    0x0124002210140002ull, 0x4009008200420200ull, 0x0000830202100202ull, 0x9002042500420200ull,
    0x0a60200004480210ull, 0x0402481020480080ull, 0x8001100101004200ull, 0x6240104004004080ull,
    0x1124848014002000ull, 0x00180200204100a0ull, 0x8020890844880800ull, 0x0000802009040204ull,
    0x0410042041100280ull, 0x0804022000020440ull, 0x2418280400480024ull, 0x0801080800420a00ull,
    0x4002248400020020ull, 0x3020004102038084ull, 0x84280110601c0200ull, 0x2004004208088080ull,
    0x0008022220041210ull, 0x00820e0120000440ull, 0x0002002201020822ull, 0x0000002019000804ull,
    0x0211204c10101100ull, 0x0604808081001200ull, 0x1010029204030041ull, 0x1008090102110621ull,
    0x0002015002100c00ull, 0x06002c040404400aull, 0xc030002201100011ull, 0x4040008020884000ull,
    0x0248000903040100ull, 0xc010092008008040ull, 0x6008084108020494ull, 0x28102182008e0042ull,
    0x0010210820842002ull, 0x4080020111491002ull, 0x0108100084008800ull, 0x0022242100420221ull,
    0x10a8008110020210ull, 0x400019122a900102ull, 0x00800a1051080300ull, 0x0420222088008080ull,
};

// The i386 index's multiplier pairs {low, high}: tools/findmagics --32.
const uint32_t ROOK_MAGICS_32[64][2] = {
    {0x00204080u, 0x10090220u}, {0x62001221u, 0x02018140u}, {0x00404010u, 0x20000800u},
    {0x41010828u, 0x40049000u}, {0x8a0014c2u, 0x00080420u}, {0x01000c83u, 0x00040002u},
    {0x01008082u, 0x90140100u}, {0x81000029u, 0x00018842u}, {0x0c010080u, 0x80400100u},
    {0x00008020u, 0x00410080u}, {0x00080201u, 0x08204480u}, {0x06010108u, 0x202c1000u},
    {0x18908004u, 0x20a00800u}, {0xc0008084u, 0x04043200u}, {0x04010002u, 0xe0090004u},
    {0x01010001u, 0x98008042u}, {0x00400010u, 0x80200800u}, {0x10400420u, 0x00310140u},
    {0x00140410u, 0x00102000u}, {0x02004104u, 0x04d80104u}, {0x80040202u, 0x00a80010u},
    {0x40200404u, 0x40021824u}, {0x04008101u, 0x01020004u}, {0x48044401u, 0x08410812u},
    {0x0400a102u, 0x10c49205u}, {0x00004001u, 0x00802100u}, {0x20102001u, 0x00104500u},
    {0x01000822u, 0x80401210u}, {0x11810801u, 0x00041088u}, {0x00800401u, 0x00094402u},
    {0x40000184u, 0x44100802u}, {0x0420810au, 0x00004884u}, {0x52082080u, 0x00400041u},
    {0x10204008u, 0x00100400u}, {0x8000111cu, 0x48202000u}, {0x00008010u, 0x00801801u},
    {0x00008512u, 0x2200200au}, {0x10120384u, 0x41000408u}, {0x0801000au, 0x4c104010u},
    {0x00000041u, 0x00400080u}, {0x25003880u, 0x40002000u}, {0x00101028u, 0x40082000u},
    {0x2021c204u, 0x20901040u}, {0x21002010u, 0x0101000cu}, {0x0004800au, 0x0a404004u},
    {0x00000432u, 0x80020400u}, {0x80200285u, 0x10810004u}, {0x00000049u, 0x08208080u},
    {0x80022840u, 0x00800480u}, {0x0000a010u, 0x00400040u}, {0x40102008u, 0x801000c0u},
    {0x40010050u, 0x08804810u}, {0x08008024u, 0x000c0080u}, {0x00000822u, 0x2c004808u},
    {0x0300803au, 0x20090080u}, {0x00088401u, 0x00800201u}, {0x20488011u, 0x00402a82u},
    {0x10182881u, 0xc00034c3u}, {0x0002200au, 0xa4811042u}, {0x04482010u, 0x08040901u},
    {0x20010008u, 0x00021205u}, {0x60810804u, 0x10082203u}, {0x20304082u, 0x00050001u},
    {0x43148a81u, 0x4100a043u},
};
// Pairs are {low, high}, and packMagic32 puts the high word in the upper 32 bits to match
// sliderIndex's split.
const uint32_t BISHOP_MAGICS_32[64][2] = {
    {0x08082a2cu, 0x00620200u}, {0x00102282u, 0x44582100u}, {0x08444444u, 0x50410800u},
    {0x10184841u, 0x02404611u}, {0x00440420u, 0x20410040u}, {0x03020882u, 0x0a080000u},
    {0x00052432u, 0x0210208eu}, {0x10001401u, 0x11301000u}, {0x00044003u, 0x480210a0u},
    {0x80400208u, 0x8134008cu}, {0x00005108u, 0x00851108u}, {0x08002424u, 0x03900008u},
    {0x00042882u, 0x5080400du}, {0x0c020284u, 0x10881028u}, {0x009c0084u, 0x34208400u},
    {0x00240a01u, 0x04014486u}, {0x10100040u, 0x10010146u}, {0x00188020u, 0x02009224u},
    {0x13480004u, 0x10250014u}, {0x81040032u, 0x40280800u}, {0x80004002u, 0x20820000u},
    {0x0094400au, 0x08308400u}, {0x00211002u, 0x08028260u}, {0x20070b12u, 0x80820120u},
    {0x00040400u, 0x42480800u}, {0x09010800u, 0x50022822u}, {0x01190100u, 0x10040028u},
    {0x14020224u, 0xa8080a00u}, {0x24600410u, 0x048020c0u}, {0x00480200u, 0x81090142u},
    {0x01021408u, 0x20410800u}, {0x8002a300u, 0x00240200u}, {0x08901045u, 0x00100408u},
    {0xa0085104u, 0x14080802u}, {0x80830801u, 0x80020410u}, {0x00800401u, 0x08002100u},
    {0x00811802u, 0x084c2021u}, {0x00102902u, 0x00411040u}, {0x00020204u, 0x009200a1u},
    {0x21088109u, 0x00284064u}, {0x20080124u, 0x22119142u}, {0x00061114u, 0x8348a408u},
    {0x00481894u, 0xc0808400u}, {0x18080042u, 0x94800800u}, {0x00002006u, 0x50410421u},
    {0x00082081u, 0x02103408u}, {0x44020849u, 0x20804120u}, {0x00080821u, 0x08288249u},
    {0xc9010411u, 0x44c08442u}, {0x20002514u, 0x02490000u}, {0x20120842u, 0x08062000u},
    {0x8130c002u, 0x20988400u}, {0x28000a48u, 0x030c0002u}, {0x00004130u, 0x04492010u},
    {0x0a20a811u, 0x0200b001u}, {0x02308222u, 0x03003120u}, {0x10181048u, 0x02115083u},
    {0x00a00082u, 0x21312040u}, {0x20200001u, 0x00882401u}, {0x20000340u, 0x00208800u},
    {0x00241100u, 0x90020204u}, {0x04122805u, 0x10026208u}, {0x0308a104u, 0x03090126u},
    {0x00101110u, 0x04204144u},
};

namespace {

// Mask bit counts, a1 .. h8: rook 12 in the corners, 11 on the other edge squares, 10 inside;
// bishop 6 in the corners, 9 on d4-e5, 7 on the ring around them, 5 elsewhere.
const int8_t ROOK_BITS[64] = {
    12, 11, 11, 11, 11, 11, 11, 12,
    11, 10, 10, 10, 10, 10, 10, 11,
    11, 10, 10, 10, 10, 10, 10, 11,
    11, 10, 10, 10, 10, 10, 10, 11,
    11, 10, 10, 10, 10, 10, 10, 11,
    11, 10, 10, 10, 10, 10, 10, 11,
    11, 10, 10, 10, 10, 10, 10, 11,
    12, 11, 11, 11, 11, 11, 11, 12,
};

// The block sizes 1 << bits must add up to the table sizes; initSliderAttacks asserts this after
// filling.
const int8_t BISHOP_BITS[64] = {
    6, 5, 5, 5, 5, 5, 5, 6,
    5, 5, 5, 5, 5, 5, 5, 5,
    5, 5, 7, 7, 7, 7, 5, 5,
    5, 5, 7, 9, 9, 7, 5, 5,
    5, 5, 7, 9, 9, 7, 5, 5,
    5, 5, 7, 7, 7, 7, 5, 5,
    5, 5, 5, 5, 5, 5, 5, 5,
    6, 5, 5, 5, 5, 5, 5, 6,
};

// 0x88 steps of the directions in table order (east, west, north, south, NE, SW, NW, SE).
const int32_t DIRECTION_STEP[8] = {1, -1, 16, -16, 17, -17, 15, -15};
// 0x88 offsets of the eight knight jumps (for example +33 is two ranks up, one file right);
// leaperAttacks drops those that leave the board.
const int32_t KNIGHT_STEPS[8] = {14, -14, 18, -18, 31, -31, 33, -33};
// 0x88 offsets of the eight neighbouring squares.
const int32_t KING_STEPS[8] = {1, -1, 15, -15, 16, -16, 17, -17};

// The unsigned cast turns negative values into large ones, so they fail the < 128 test before
// onBoard is asked.
inline bool validSquare(int32_t sq) { return static_cast<uint32_t>(sq) < 128 && onBoard(sq); }

// Maps an on-board 0x88 square to its single bit in the 0-63 layout used by all bitboards here.
inline uint64_t bitOf88(int32_t sq) { return uint64_t{1} << bitIndex(sq); }

// Attack set of a slider on sq along four directions (first index in DIRECTION_STEP), each
// ray up to and including the first occupied square.
uint64_t slowSliderAttacks(int32_t sq, int32_t firstDir, uint64_t occupied) {
    // firstDir 0 covers the rook directions (E, W, N, S) and 4 covers the diagonals.
    uint64_t result = 0;
    for (int32_t d = firstDir; d < firstDir + 4; ++d) {
        for (int32_t s = sq + DIRECTION_STEP[d]; onBoard(s); s += DIRECTION_STEP[d]) {
            result |= bitOf88(s);
            // The blocker is added before the break, so a capture of it stays in the set. Example:
            // a rook on a1 with b1 occupied gets b1 on its east ray and nothing beyond.
            if (occupied & bitOf88(s)) break;
        }
    }
    return result;
}

// The relevant occupancy: the four rays without their last square.
uint64_t sliderMask(int32_t sq, int32_t firstDir) {
    // The mask leaves out each ray's edge square, because a piece there blocks nothing further.
    // Example: for a rook on a1 this gives b1-g1 and a2-a7, 12 bits, matching ROOK_BITS.
    uint64_t result = 0;
    for (int32_t d = firstDir; d < firstDir + 4; ++d) {
        int32_t step = DIRECTION_STEP[d];
        // The condition tests the next square, so the loop stops one short of the edge; for a
        // square already on that edge the ray adds nothing.
        for (int32_t s = sq + step; onBoard(s + step); s += step) result |= bitOf88(s);
    }
    return result;
}

// Fills one square's block of a slider table; returns the block size.
int32_t fillSliderBlock(SliderMagic* entry, uint64_t* table, int32_t tableSize, int32_t sq, int32_t firstDir,
                        uint64_t magic, int32_t bits, int32_t offset) {
    entry->mask = sliderMask(sq, firstDir);
    entry->magic = magic;
    entry->bits = bits;
    entry->offset = offset;
    int32_t nAttacks = __builtin_popcountll(entry->mask);
    // The bit-count tables must agree with the mask; otherwise the block sizes and offsets would
    // not match the index range.
    ENGINE_ASSERT(bits == nAttacks);
    // One entry per possible index, since the index is the product shifted down to `bits` bits.
    int32_t n = 1 << bits;
    // The block must fit in the table; a wrong running offset or size constant stops here.
    ENGINE_ASSERT(offset + n <= tableSize);
    // Starting from the empty subset inside a do-while makes sure the empty occupancy gets an
    // entry too.
    uint64_t subset = 0;
    do {
        int32_t index = static_cast<int32_t>(sliderIndex(*entry, subset));
        ENGINE_ASSERT(index >= 0 && index < n);
        // Attacks are computed from the subset alone; squares outside the mask cannot change them,
        // which is why lookups may mask the occupancy first.
        uint64_t attacks = slowSliderAttacks(sq, firstDir, subset);
        // The cell relies on the table having been zeroed, so that 0 means unused for the
        // collision check below.
        uint64_t& cell = table[offset + index];
        // Two occupancies may share an entry only when their attack sets agree.
        ENGINE_ASSERT(cell == 0 || cell == attacks);
        cell = attacks;
        // Steps through every subset of the mask in increasing order and returns to 0 after the
        // full mask. Example: mask 0b101 gives 0, 1, 4, 5, then 0.
        subset = (subset - entry->mask) & entry->mask;
    } while (subset != 0);
    // The caller adds this to its running offset, so the next square's block starts right after
    // this one.
    return n;
}

// Every steps table passed here has exactly eight entries.
uint64_t leaperAttacks(int32_t sq, const int32_t* steps) {
    uint64_t result = 0;
    for (int32_t i = 0; i < 8; ++i)
        if (onBoard(sq + steps[i])) result |= bitOf88(sq + steps[i]);
    return result;
}

// Whether a piece with this class mask on `from` attacks `to` through the empty squares of
// `occupied`. Both squares are on the board.
inline bool attacksSquare(int32_t classMask, int32_t from, int32_t to, uint64_t occupied) {
    // The difference of two board squares lies in -0x77..+0x77, and adding 0x77 maps it onto the
    // 239 table entries.
    int32_t d = to - from + 0x77;
    // No shared class bit means this piece cannot reach this displacement even on an empty board.
    if ((attackClass[d] & classMask) == 0) return false;
    // Without any of the bits 0x0e the piece is treated as a non-slider, and no squares in between
    // need checking.
    if ((classMask & 0x0e) == 0) return true;
    int32_t dir = lineDirection[d];
    ENGINE_ASSERT(dir >= 0 && dir < 8);
    // rays[dir][from] and rays[dir ^ 1][to] overlap exactly on the squares strictly between the
    // two, and any occupied one blocks. Example: a1 to a4 gives north of a1 and south of a4, whose
    // overlap is a2 and a3.
    return (rays[dir][indexOf88[from]] & rays[dir ^ 1][indexOf88[to]] & occupied) == 0;
}

}  // namespace

// Must run once before any attack lookup or attack test, since every table here starts empty.
void initSliderAttacks() {
    // Resets the whole 0x88 range so that off-board squares read as an empty bit and an all-ones
    // clear mask.
    for (int32_t i = 0; i < 120; ++i) {
        squareBit[i] = 0;
        squareClear[i] = ~uint64_t{0};
    }
    for (int32_t i = 0; i < 128; ++i) indexOf88[i] = onBoard(i) ? bitIndex(i) : -1;
    // Zeroing is required because fillSliderBlock treats a 0 cell as free when it checks two
    // occupancies that share an index.
    std::memset(rookAtts, 0, sizeof rookAtts);
    std::memset(bishopAtts, 0, sizeof bishopAtts);
    int32_t rookIndex = 0;
    int32_t bishopIndex = 0;
    for (int32_t k = 0; k < 64; ++k) {
        // Puts the rank into the upper nibble of the 0x88 number.
        int32_t sq = ((k >> 3) << 4) | (k & 7);
        squareOf64[k] = sq;
        squareBit[sq] = uint64_t{1} << k;
        squareClear[sq] = ~squareBit[sq];
        // Picks the multiplier form that sliderIndex of this build expects; the i386 pair is
        // packed high << 32 | low.
        uint64_t rookMagic = I386_BUILD ? packMagic32(ROOK_MAGICS_32[k]) : ROOK_MAGICS[k];
        uint64_t bishopMagic = I386_BUILD ? packMagic32(BISHOP_MAGICS_32[k]) : BISHOP_MAGICS[k];
        // rookIndex is the running sum of earlier block sizes, so it is this square's offset.
        rookIndex += fillSliderBlock(&rookMagics[k], rookAtts, ROOK_ATTS_SIZE, sq, 0, rookMagic, ROOK_BITS[k], rookIndex);
        bishopIndex += fillSliderBlock(&bishopMagics[k], bishopAtts, BISHOP_ATTS_SIZE, sq, 4, bishopMagic,
                                       BISHOP_BITS[k], bishopIndex);
        knightAttacks[k] = leaperAttacks(sq, KNIGHT_STEPS);
        kingAttacks[k] = leaperAttacks(sq, KING_STEPS);
        for (int32_t d = 0; d < 8; ++d) {
            uint64_t ray = 0;
            // The ray excludes the square itself and runs to the edge.
            for (int32_t s = sq + DIRECTION_STEP[d]; onBoard(s); s += DIRECTION_STEP[d]) ray |= bitOf88(s);
            rays[d][k] = ray;
        }
    }
    // Checks that the packed blocks fill the arrays exactly, which ties ROOK_BITS and BISHOP_BITS
    // to ROOK_ATTS_SIZE and BISHOP_ATTS_SIZE.
    ENGINE_ASSERT(rookIndex == sizeof rookAtts / sizeof rookAtts[0]);
    ENGINE_ASSERT(bishopIndex == sizeof bishopAtts / sizeof bishopAtts[0]);
}

// ---- attack tests ---------------------------------------------------------------

int32_t findAttacker(int32_t square, const SideRecord* list, uint64_t occupied) {
    // A king that is missing or was just captured has no square on the board: no attacker.
    if (!validSquare(square)) return NO_SQUARE;
    // Pawns first, king last: the least valuable attacker is found first.
    for (const PieceRecord* p = list->head.next; p->colour != 0; p = p->next) {
        // The walk ends at the first record with colour 0, and the first attacker found is
        // returned.
        if (attacksSquare(p->classMask, p->square, square, occupied)) return p->square;
    }
    // Also the result for an empty list.
    return NO_SQUARE;
}

// Attackers come from the list reached through node->sideRecord->other. An occupied of 0 means the
// node's own occupancy, so an empty board cannot be requested.
bool isAttacked(const TreeNode* node, int32_t square, uint64_t occupied) {
    return findAttacker(square, node->sideRecord->other, occupied != 0 ? occupied : node->occupied) != NO_SQUARE;
}

namespace {

// The last piece of a list (its king when the king is on the board), or the head when empty.
const PieceRecord* lastPiece(const SideRecord* side, const PieceRecord* king) {
    // A king that is present and on the board is taken as the last piece without walking the list.
    if (king->colour != 0 && validSquare(king->square)) return king;
    const PieceRecord* p = &side->head;
    while (p->next->colour != 0) p = p->next;
    return p;
}

// Pawn targets: a white pawn wins black king .. knight (codes 0..4), only the king for limit
// 11; a black pawn white knight .. king (8..12), only the king for limit 11.
inline bool whitePawnTarget(int32_t code, int32_t limit) { return limit == 11 ? code == 0 : code >= 0 && code <= 4; }
// Mirror of whitePawnTarget for the other colour's codes.
inline bool blackPawnTarget(int32_t code, int32_t limit) { return limit == 11 ? code == 12 : code >= 8 && code <= 12; }

}  // namespace

// Looks for an enemy piece that `piece` would threaten from `square` and returns that piece's
// square, or NO_SQUARE. Pawns look at their own diagonal and push squares on the board.
int32_t findThreat(int32_t square, const PieceRecord* piece, uint64_t occupied, int32_t limit) {
    int32_t colour = piece->colour;
    if (colour == 0 || !validSquare(square)) return NO_SQUARE;
    const SearchBoard* board = piece->ownerBoard;
    int32_t classMask = piece->classMask;
    int32_t classType = piece->classType;
    if (piece->type == PAWN) {
        // White pawn below the last rank: the diagonal squares +15 and +17 are checked for target
        // codes.
        if (colour > 0 && square < 0x70) {
            int32_t left = cellAt(board, square + 15)->code;
            int32_t right = cellAt(board, square + 17)->code;
            if (whitePawnTarget(left, limit)) return right < left ? square + 17 : square + 15;
            if (whitePawnTarget(right, limit)) return square + 17;
            // A pawn on the seventh rank whose push square is the empty record returns that
            // square, a promotion.
            if (square >= 0x60 && cellAt(board, square + 16) == &board->emptyRecord) return square + 16;
            return NO_SQUARE;
        }
        // Black pawn above the first rank; the same tests run downward, with the second rank (<
        // 0x20) as the promotion rank.
        if (colour < 0 && square >= 0x08) {
            int32_t left = cellAt(board, square - 15)->code;
            int32_t right = cellAt(board, square - 17)->code;
            if (blackPawnTarget(left, limit)) return right > left ? square - 17 : square - 15;
            if (blackPawnTarget(right, limit)) return square - 17;
            if (square < 0x20 && cellAt(board, square - 16) == &board->emptyRecord) return square - 16;
            return NO_SQUARE;
        }
        // A pawn move that promotes: the new piece is judged as its colour's queen.
        const PieceRecord* queen = &board->pieces[colour > 0 ? 31 : 1];
        classMask = queen->classMask;
        classType = queen->classType;
    }
    // A limit of 6 stands for the mover's own class, so that only targets of a higher class are
    // walked.
    if (limit == 6) limit = classType;
    const SideRecord* enemy = board->sideOf[1 - colour];
    const PieceRecord* head = &enemy->head;
    // King, queen, rooks, bishops and knights, pawns: the walk stops at the first piece not
    // above the limit.
    for (const PieceRecord* p = lastPiece(enemy, board->kingOf[1 - colour]); p != head && p->classType > limit;
         p = p->prev) {
        // Off-board pieces are skipped, as are pieces this piece does not reach through
        // `occupied`.
        if (!validSquare(p->square) || !attacksSquare(classMask, square, p->square, occupied)) continue;
        // A target of a higher class than the mover counts whether or not it is defended.
        if (p->classType > classType) return p->square;
        // Otherwise the target counts only when no piece of its own side attacks its square. It
        // never counts as its own defender, because attackClass is 0 at a zero displacement.
        if (findAttacker(p->square, enemy, occupied) == NO_SQUARE) return p->square;
    }
    // No enemy piece above the limit is threatened.
    return NO_SQUARE;
}
