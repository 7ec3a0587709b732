// Probes per second through HostProbeTablebase with the entry in the block cache: material
// lookup, piece lists, index function, cache hit and value mapping, for tables of three to six
// men. The tables are plain files of the catalogue's lengths in a temporary directory (sparse
// where large: registration checks only their length), so no table files are needed.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tablebases/tb.h"

namespace {

// One benchmark position: a label for the output line, the catalogue name of its table, and the
// pieces as space-separated letter-and-square tokens.
struct Case {
    const char* label;
    const char* table;
    const char* position;  // upper case white, lower case black
    int32_t side;          // > 0 white to move
    const char* epSquare;  // or null
};

const Case CASES[] = {
    {"kqk", "kqk", "Ke1 Qd1 ke8", 1, nullptr},
    {"kpkp", "kpkp", "Kg1 Pe5 kb8 pd5", 1, nullptr},
    {"kpkp en passant", "kpkp", "Kg1 Pe5 kb8 pd5", 1, "d6"},
    {"kppkp", "kppkp", "Ka1 Pc5 Pe2 kh8 pd5", 1, nullptr},
    {"kppkp colours exchanged", "kppkp", "Ke1 Pe4 ke8 pd5 pf7", 1, nullptr},
    {"knnknn", "knnknn", "Ka1 Nc3 Nf3 kh8 nb8 ng8", -1, nullptr},
    {"krbknp (16-bit, split)", "krbknp", "Ka1 Rd1 Bf1 kh8 ng8 ph7", 1, nullptr},
};

// Maps a square name to rank * 8 + file: e5 gives 4 * 8 + 4 = 36, and d6 gives 43.
int32_t square(const char* name) { return (name[1] - '1') * 8 + (name[0] - 'a'); }

// Empty squares get code 6, and a piece's code is its place in letters. Black k..p become 0..5 and
// white P..K become 7..12, mirrored around 6. The loop steps 3 past a token and 1 past a space, so
// Qd1 puts 11 on square 3.
void setUpBoard(const char* text, uint8_t board[64]) {
    std::memset(board, 6, 64);
    const char* letters = "kqrbnp?PNBRQK";
    for (const char* p = text; *p; p += (p[0] == ' ' ? 1 : 3)) {
        if (*p == ' ') continue;
        char sq[2] = {p[1], p[2]};
        board[square(sq)] = static_cast<uint8_t>(std::strchr(letters, p[0]) - letters);
    }
}

// Linear search of the catalogue from id 1; returns 0 when no table has the name.
int32_t tableId(const char* name) {
    for (int32_t id = 1; id <= TB_TABLE_COUNT; ++id)
        if (std::strcmp(tbTables[id].name, name) == 0) return id;
    return 0;
}

// Writes the files of one table side: sparse files of the catalogue's length, split into
// extents where the table is split; the small ones filled with an entry that answers.
bool writeSide(const std::string& dir, int32_t id, int32_t side, std::vector<std::string>& written) {
    const TbTable& table = tbTables[id];
    int64_t width = (table.flags & TB_16BIT) ? 2 : 1;
    int64_t bytes = table.length[side] * width;
    // Split tables go into 2 GiB extents, with the remainder in the last one. For example,
    // 5000000000 bytes make files of 2147483648, 2147483648 and 705032704 bytes.
    int64_t extentBytes = (table.flags & TB_SPLIT) ? (int64_t{1} << 31) : bytes;
    int32_t extents = static_cast<int32_t>((bytes + extentBytes - 1) / extentBytes);
    for (int32_t e = 0; e < extents; ++e) {
        char base[64];
        if (table.flags & TB_SPLIT)
            std::snprintf(base, sizeof base, "/%s.%c.%s", table.name, "0123456789abcdefgh"[e], side == 0 ? "nbw" : "nbb");
        else
            std::snprintf(base, sizeof base, "/%s.%s", table.name, side == 0 ? "nbw" : "nbb");
        std::string name = dir + base;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        // Recorded before sizing, so a file left behind by a failed write is still removed at the
        // end.
        written.push_back(name);
        int64_t size = e + 1 < extents ? extentBytes : bytes - e * extentBytes;
        // ftruncate sets the length without writing data, so large files stay sparse holes that
        // read as zeros.
        bool ok = ftruncate(fd, size) == 0;
        if (ok && size <= (1 << 20)) {
            std::vector<uint8_t> data(size, 5);  // mates in 122 moves
            ok = pwrite(fd, data.data(), size, 0) == size;
        }
        close(fd);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

int main() {
    char dirTemplate[] = "/tmp/tb_probe_bench.XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    std::string dir = dirTemplate;
    std::vector<std::string> written;
    bool filesOk = true;
    for (const Case& c : CASES) {
        int32_t id = tableId(c.table);
        for (int32_t side = 0; side < 2 && filesOk; ++side) {
            // A symmetric table has only the file for side 0, white to move.
            if (side == 1 && (tbTables[id].flags & TB_SYMMETRIC)) break;
            filesOk = writeSide(dir, id, side, written);
        }
    }

    const uint32_t cacheBytes = 32u << 20;
    auto* cache = static_cast<uint8_t*>(std::malloc(cacheBytes));
    // tbInit registers the directory's tables and returns the largest man count. It is skipped,
    // giving 0, when writing failed.
    int32_t pieces = filesOk ? tbInit(dir.c_str()) : 0;
    tbSetCache(cache, cacheBytes);
    std::printf("registered up to %d men, %u cache blocks\n", pieces, cacheBlockCount);

    int32_t failures = filesOk ? 0 : 1;
    const int32_t rounds = 2000000;
    for (const Case& c : CASES) {
        uint8_t board[64];
        setUpBoard(c.position, board);
        // 0 stands for no en passant square; a1 can never be one.
        int32_t ep = c.epSquare ? square(c.epSquare) : 0;
        int32_t score = 0;
        if (!HostProbeTablebase(board, c.side, ep, &score)) {  // also brings the entry in
            std::printf("%-26s no answer\n", c.label);
            ++failures;
            continue;
        }
        auto start = std::chrono::steady_clock::now();
        int64_t answered = 0;
        // The board is the same every round, so each probe after the warm-up hits the cached
        // entry. Summing the boolean results counts the answers.
        for (int32_t r = 0; r < rounds; ++r) answered += HostProbeTablebase(board, c.side, ep, &score);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        std::printf("%-26s score %4d  %6.1f M probes/s  (%.0f ns each)\n", c.label, score,
                    answered / seconds / 1e6, seconds / rounds * 1e9);
    }

    // Positions of all the tables above in turn, so that neither the branches nor the tables
    // stay the same from one probe to the next: random placements that the tables answer.
    std::vector<std::vector<uint8_t>> boards;
    std::vector<int32_t> sides;
    // xorshift64 from a fixed non-zero seed, so the mixed set is the same on each run. next(n)
    // reduces the state modulo n.
    uint64_t seed = 0x9e3779b97f4a7c15ull;
    auto next = [&seed](int32_t n) {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return static_cast<int32_t>(seed % static_cast<uint64_t>(n));
    };
    for (int32_t attempt = 0; attempt < 100000 && boards.size() < 512; ++attempt) {
        // A case is drawn only for its table name; its position is not used here.
        const Case& c = CASES[next(static_cast<int32_t>(std::size(CASES)))];
        std::vector<uint8_t> b(64, 6);
        const char* name = c.table;
        const char* white = "?PNBRQ";
        int32_t half = 0;
        // The first k opens the white half of the name and the second k the black half. Codes
        // follow setUpBoard: white king 12 and black king 0. A white piece gets 6 plus its place
        // in ?PNBRQ and a black piece 6 minus it, so white N is 8 and black n is 4.
        for (const char* p = name; *p; ++p) {
            if (*p == 'k') ++half;
            const char* kind = std::strchr(white, p[0] - 'a' + 'A');
            uint8_t code = *p == 'k' ? (half == 1 ? 12 : 0)
                                     : static_cast<uint8_t>(half == 1 ? 6 + (kind - white) : 6 - (kind - white));
            bool pawn = *p == 'p';
            int32_t s;
            // Pawns go only on squares 8..55, off the first and last ranks; draws repeat until the
            // square is empty.
            do s = pawn ? 8 + next(48) : next(64);
            while (b[s] != 6);
            b[s] = code;
        }
        // The placement may be illegal and the side is random; only boards the probe answers are
        // kept.
        int32_t side = next(2) ? 1 : -1, score;
        if (HostProbeTablebase(b.data(), side, 0, &score)) {
            boards.push_back(b);
            sides.push_back(side);
        }
    }
    if (!boards.empty()) {
        auto start = std::chrono::steady_clock::now();
        int64_t answered = 0;
        // The single-case probe count is shared among the boards: with 512 boards, 3906 rounds
        // make 1999872 probes.
        const int32_t mixedRounds = rounds / static_cast<int32_t>(boards.size());
        for (int32_t r = 0; r < mixedRounds; ++r)
            for (size_t i = 0; i < boards.size(); ++i) {
                int32_t score;
                answered += HostProbeTablebase(boards[i].data(), sides[i], 0, &score);
            }
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int64_t probes = int64_t{mixedRounds} * static_cast<int64_t>(boards.size());
        std::printf("%-26s %zu positions %6.1f M probes/s  (%.0f ns each)\n", "mixed", boards.size(),
                    probes / seconds / 1e6, seconds / probes * 1e9);
        // Every kept board was answered once before, so any unanswered probe here is a failure.
        if (answered != probes) ++failures;
    }

    tbInit(nullptr);
    tbSetCache(nullptr, 0);
    std::free(cache);
    // Files of shared tables appear twice in written, so the second unlink of each fails without
    // effect. rmdir succeeds only once the directory is empty.
    for (const std::string& name : written) unlink(name.c_str());
    rmdir(dir.c_str());
    if (failures) {
        std::printf("some probes were not answered: this bench needs the real block cache and "
                    "registration (tablebases/cache.cpp, registration.cpp) and index functions\n");
        return 1;
    }
    return 0;
}
