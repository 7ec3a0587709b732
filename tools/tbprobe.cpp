// tbprobe DIRS [FEN]: registers the table files along DIRS (directories separated by "," or ";")
// as the host does, and answers positions from them: with a FEN it answers that position, else
// it reads one FEN per line from standard input and answers each on one line.
//
// Each answer line: the probe's answer ("mate 7", "mated 4", "draw", "no answer"), then the
// table, the table side (0: the side of the table name's first king to move) and the index it
// read, and the file that holds that index:
//   mate 15  table krk side 0 index 1344 file /tb/krk.nbw
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tablebases/tb.h"
#include "tablebases/tb_platform.h"

namespace {

// Piece codes of the board handed to the probe.
constexpr uint8_t EMPTY = 6;

struct Position {
    uint8_t board[64];
    int32_t whiteToMove;
    int32_t epSquare;  // 0..63 when a pawn of the side to move can take there, else 0
};

int32_t pieceCode(char c) {
    switch (c) {
        case 'k': return 0;
        case 'q': return 1;
        case 'r': return 2;
        case 'b': return 3;
        case 'n': return 4;
        case 'p': return 5;
        case 'P': return 7;
        case 'N': return 8;
        case 'B': return 9;
        case 'R': return 10;
        case 'Q': return 11;
        case 'K': return 12;
        default: return -1;
    }
}

// The board, the side to move and the en-passant square of a FEN; the rest is not needed.
bool parseFen(const std::string& text, Position* pos) {
    std::vector<std::string> fields;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t' && text[i] != '\r') ++i;
        if (i > start) fields.push_back(text.substr(start, i - start));
    }
    if (fields.size() < 2) return false;

    std::memset(pos->board, EMPTY, sizeof pos->board);
    int32_t rank = 7, file = 0;
    for (char c : fields[0]) {
        if (c == '/') {
            if (file != 8 || rank == 0) return false;
            --rank;
            file = 0;
        } else if (c >= '1' && c <= '8') {
            file += c - '0';
            if (file > 8) return false;
        } else {
            int32_t code = pieceCode(c);
            if (code < 0 || file > 7) return false;
            pos->board[rank * 8 + file] = static_cast<uint8_t>(code);
            ++file;
        }
    }
    if (rank != 0 || file != 8) return false;
    if (fields[1] != "w" && fields[1] != "b") return false;
    pos->whiteToMove = fields[1] == "w";

    // As the engine does: the square only when a pawn of the side to move stands beside the
    // pawn that has just made its double step.
    pos->epSquare = 0;
    if (fields.size() >= 4 && fields[3] != "-") {
        const std::string& ep = fields[3];
        if (ep.size() != 2 || ep[0] < 'a' || ep[0] > 'h' || ep[1] < '1' || ep[1] > '8') return false;
        int32_t square = (ep[1] - '1') * 8 + (ep[0] - 'a');
        int32_t epRank = pos->whiteToMove ? 5 : 2;
        if (square / 8 == epRank) {
            int32_t pushed = pos->whiteToMove ? square - 8 : square + 8;
            uint8_t enemyPawn = pos->whiteToMove ? 5 : 7;
            uint8_t ownPawn = pos->whiteToMove ? 7 : 5;
            int32_t f = pushed % 8;
            bool capturer = (f > 0 && pos->board[pushed - 1] == ownPawn) || (f < 7 && pos->board[pushed + 1] == ownPawn);
            if (pos->board[pushed] == enemyPawn && capturer) pos->epSquare = square;
        }
    }
    return true;
}

// The probe's own steps up to the index, to show where the answer comes from.
struct Lookup {
    int32_t id = 0;
    int32_t side = 0;
    bool exchanged = false;  // the table holds the material with the colours exchanged
    int64_t index = -1;
    std::string file;
};

Lookup locate(const Position& pos) {
    Lookup found;
    int32_t counts[10] = {};
    TbPieceList white{}, black{};
    int32_t placed[2][5] = {};
    static const int32_t WHITE_KIND[13] = {-1, -1, -1, -1, -1, -1, -1, 0, 1, 2, 3, 4, -1};
    static const int32_t BLACK_KIND[13] = {-1, 4, 3, 2, 1, 0, -1, -1, -1, -1, -1, -1, -1};
    for (int32_t sq = 0; sq < 64; ++sq) {
        uint8_t code = pos.board[sq];
        if (code > 12) continue;
        if (code == 12) white.squares[15] = sq;
        else if (code == 0) black.squares[15] = sq;
        else if (WHITE_KIND[code] >= 0) {
            int32_t k = WHITE_KIND[code];
            ++counts[k];
            if (placed[0][k] < 3) white.squares[3 * k + placed[0][k]++] = sq;
        } else if (BLACK_KIND[code] >= 0) {
            int32_t k = BLACK_KIND[code];
            ++counts[5 + k];
            if (placed[1][k] < 3) black.squares[3 * k + placed[1][k]++] = sq;
        }
    }
    int32_t id = tbFindByMaterial(counts);
    if (id == 0) return found;
    const TbPieceList* first = &white;
    const TbPieceList* second = &black;
    int32_t flip = 0;
    int32_t side = pos.whiteToMove ? 0 : 1;
    if (id < 0) {
        id = -id;
        first = &black;
        second = &white;
        flip = 1;
        side = 1 - side;
        found.exchanged = true;
    }
    const TbTable& table = tbTables[id];
    found.id = id;
    found.side = side;
    if (!table.index[side]) return found;
    found.index = table.index[side](first, second, pos.epSquare != 0 ? pos.epSquare : TB_NO_EP, flip);

    if (found.index < 0 || found.index >= table.length[side]) return found;
    int32_t fileSide = (table.flags & TB_SYMMETRIC) ? 0 : side;
    uint64_t byte = static_cast<uint64_t>(found.index) * ((table.flags & TB_16BIT) ? 2 : 1);
    uint64_t chunk = byte / TB_CHUNK_SIZE;
    uint64_t extent = (table.flags & TB_SPLIT) ? chunk >> TB_EXTENT_SHIFT : 0;
    if (extent < static_cast<uint64_t>(TB_MAX_EXTENTS) && table.fileName[fileSide][extent])
        found.file = table.fileName[fileSide][extent];
    return found;
}

std::string answerText(int32_t answered, int32_t score) {
    if (!answered) return "no answer";
    if (score > 0) return "mate " + std::to_string(score);
    if (score < 0) return "mated " + std::to_string(-score - 1);
    return "draw";
}

void answer(const std::string& fen) {
    Position pos;
    if (!parseFen(fen, &pos)) {
        std::printf("bad fen: %s\n", fen.c_str());
        return;
    }
    // Located before the probe: a failed read drops the file's name.
    Lookup where = locate(pos);
    int32_t score = 0;
    int32_t answered = HostProbeTablebase(pos.board, pos.whiteToMove ? 1 : 0, pos.epSquare, &score);
    std::string text = answerText(answered, score);
    if (where.id == 0) {
        std::printf("%s  no table registered for this material\n", text.c_str());
        return;
    }
    // An index at or past the side's length names no entry: the position is not one the
    // table holds (an illegal one, say).
    bool pastEnd = where.index < 0 || where.index >= tbTables[where.id].length[where.side];
    std::printf("%s  table %s side %d%s index %lld%s file %s\n", text.c_str(), tbTables[where.id].name, where.side,
                where.exchanged ? " (colours exchanged)" : "", static_cast<long long>(where.index),
                pastEnd ? " (past the end)" : "", where.file.empty() ? "none" : where.file.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: tbprobe DIRS [FEN]\n"
                             "  DIRS  table directories separated by ',' or ';'\n"
                             "  FEN   the position; without it, one FEN per line from standard input\n");
        return 2;
    }
    tbRaiseOpenFileLimit();
    int32_t pieces = tbInit(argv[1]);
    // As the host's default NalimovCache.
    const uint32_t cacheBytes = 32u << 20;
    std::vector<uint8_t> cache(cacheBytes);
    tbSetCache(cache.data(), cacheBytes);
    std::fprintf(stderr, "tbprobe: tables of up to %d pieces registered\n", pieces);

    if (argc == 3) {
        answer(argv[2]);
    } else {
        std::string line;
        while (std::getline(std::cin, line)) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            answer(line);
            std::fflush(stdout);
        }
    }
    return 0;
}
