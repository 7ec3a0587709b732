// Book maker: builds an opening book from PGN games, or prints a book's records for review.
//
//   makebook -pgn GAMES.pgn -bin BOOK.bin [-max-ply N] [-min-game N]
//   makebook -dump BOOK.bin
//
// Each game is played in the engine core from the start position (or its [FEN] tag), every
// SAN move matched against the legal moves, so the keys are exactly the ones the engine looks
// up. A move scores for the side that played it 2 per win and 1 per draw; within a position the
// weights are scaled so that the best-scoring move gets 1000 and every move at least 1. Moves
// played in fewer than -min-game games (default 3) are left out, and only the first -max-ply
// plies (default 1024) of a game count. Games without a result ("*") are not used. A bad move
// or tag is reported with the game and move number; the moves before it still count and the
// rest of the file is read.
//
// Book records: 12 bytes little-endian (uint64 key, uint16 move, uint16 weight), sorted by the
// 8 key bytes as stored (least significant first), then by weight (best first) and move.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/bitboard.h"
#include "engine/makemove.h"
#include "engine/perft.h"
#include "engine/position.h"

namespace {

constexpr int RECORD_SIZE = 12;
constexpr int32_t WEIGHT_SCALE = 1000;
constexpr int32_t DEFAULT_MAX_PLY = 1024;
constexpr int32_t DEFAULT_MIN_GAME = 3;
const char START_POSITION[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

// ---- book records ---------------------------------------------------------------------------

struct Entry {
    uint64_t key;
    Move move;
    uint16_t weight;
};

void storeKey(uint8_t* bytes, uint64_t key) {
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(key >> (8 * i));
}

void storeEntry(uint8_t* bytes, const Entry& e) {
    storeKey(bytes, e.key);
    bytes[8] = static_cast<uint8_t>(e.move);
    bytes[9] = static_cast<uint8_t>(e.move >> 8);
    bytes[10] = static_cast<uint8_t>(e.weight);
    bytes[11] = static_cast<uint8_t>(e.weight >> 8);
}

Entry loadEntry(const uint8_t* bytes) {
    Entry e;
    e.key = 0;
    for (int i = 7; i >= 0; --i) e.key = (e.key << 8) | bytes[i];
    e.move = static_cast<Move>(bytes[8] | (bytes[9] << 8));
    e.weight = static_cast<uint16_t>(bytes[10] | (bytes[11] << 8));
    return e;
}

// The order the engine's binary search relies on: key bytes as stored, not the number.
int compareKeys(uint64_t a, uint64_t b) {
    uint8_t x[8], y[8];
    storeKey(x, a);
    storeKey(y, b);
    return std::memcmp(x, y, 8);
}

// Move text for review: from, to and an under-promotion letter (a queen promotion uses the
// plain square, so it shows without a letter).
std::string moveName(Move m) {
    int32_t from = moveFrom(m);
    int32_t t = static_cast<int8_t>(moveToByte(m));
    int32_t to = moveTo(m);
    if (!onBoard(from) || !onBoard(to)) {
        char raw[8];
        std::snprintf(raw, sizeof raw, "%04x", m);
        return raw;
    }
    std::string s;
    s += static_cast<char>('a' + fileOf(from));
    s += static_cast<char>('1' + rankOf(from));
    s += static_cast<char>('a' + fileOf(to));
    s += static_cast<char>('1' + rankOf(to));
    if (t < 0) {
        if (t >= -16 || t < -112) s += 'r';
        else if (t >= -32 || t < -96) s += 'b';
        else s += 'n';
    }
    return s;
}

// ---- positions ------------------------------------------------------------------------------

SearchBoard board;
TreeNode node;

bool setPosition(const char* fen) {
    GameRecord game;
    initSearchBoard(&board);
    bindNode(&node, &board);
    if (parseFenInto(&game, fen) != 0) return false;
    if (setPositionFromFen(&node, &game) != 0) return false;
    node.parent = nullptr;
    return true;
}

int32_t legalMoves(Move* moves) { return collectLegalMoves(&node, moves, MOVE_LIST_SIZE); }

// Plays a game move as the engine plays one: the key and castling rights follow it.
void playMove(Move m) {
    TreeNode child;
    bindNode(&child, &board);
    makeMove(&node, m, &child);
    updateKeyForMove(&child);
    updateCastlingRights(&child);
    copyNodeState(&node, &child);
    node.parent = nullptr;
}

// The promotion piece of a move of a pawn to the last rank: 'Q', 'R', 'B' or 'N'; 0 for others.
char promotionOf(Move m) {
    const PieceRecord* piece = cellAt(&board, moveFrom(m));
    int32_t to = moveTo(m);
    if (piece->type != PAWN || (rankOf(to) != 0 && rankOf(to) != 7)) return 0;
    int32_t t = static_cast<int8_t>(moveToByte(m));
    if (t >= 0) return 'Q';
    if (t >= -16 || t < -112) return 'R';
    if (t >= -32 || t < -96) return 'B';
    return 'N';
}

int32_t typeOfLetter(char c) {
    switch (c) {
        case 'K': return KING;
        case 'Q': return QUEEN;
        case 'R': return ROOK;
        case 'B': return BISHOP;
        case 'N': return KNIGHT;
        default: return PAWN;
    }
}

// Matches a SAN text against the legal moves. Returns the move, or NO_MOVE with the reason.
Move matchSan(const std::string& text, const char** reason) {
    std::string s = text;
    while (!s.empty() && std::strchr("+#!?", s.back())) s.pop_back();
    Move legal[MOVE_LIST_SIZE];
    int32_t n = legalMoves(legal);
    Move found = NO_MOVE;
    int32_t matches = 0;

    bool kingside = s == "O-O" || s == "0-0";
    bool queenside = s == "O-O-O" || s == "0-0-0";
    if (kingside || queenside) {
        for (int32_t i = 0; i < n; ++i) {
            int32_t from = moveFrom(legal[i]);
            int32_t to = moveTo(legal[i]);
            if (cellAt(&board, from)->type == KING && to - from == (kingside ? 2 : -2)) {
                found = legal[i];
                ++matches;
            }
        }
        *reason = matches == 0 ? "castling not possible" : nullptr;
        return matches == 1 ? found : NO_MOVE;
    }

    int32_t pieceType = PAWN;
    size_t i = 0;
    if (!s.empty() && std::strchr("KQRBN", s[0])) {
        pieceType = typeOfLetter(s[0]);
        i = 1;
    }
    char promotion = 0;
    size_t end = s.size();
    size_t equals = s.find('=');
    if (equals != std::string::npos) {
        if (equals + 2 != s.size()) {
            *reason = "unreadable promotion";
            return NO_MOVE;
        }
        promotion = static_cast<char>(std::toupper(static_cast<unsigned char>(s[equals + 1])));
        end = equals;
    } else if (pieceType == PAWN && end >= 3 && std::strchr("QRBNqrbn", s[end - 1]) && s[end - 2] >= '1' &&
               s[end - 2] <= '8') {
        promotion = static_cast<char>(std::toupper(static_cast<unsigned char>(s[end - 1])));
        end -= 1;
    }
    if (promotion && !std::strchr("QRBN", promotion)) {
        *reason = "unknown promotion piece";
        return NO_MOVE;
    }
    if (end < i + 2 || s[end - 2] < 'a' || s[end - 2] > 'h' || s[end - 1] < '1' || s[end - 1] > '8') {
        *reason = "unreadable move";
        return NO_MOVE;
    }
    int32_t toSquare = (s[end - 1] - '1') * 16 + (s[end - 2] - 'a');
    int32_t fromFile = -1, fromRank = -1;
    for (size_t k = i; k + 2 < end; ++k) {
        char c = s[k];
        if (c >= 'a' && c <= 'h') fromFile = c - 'a';
        else if (c >= '1' && c <= '8') fromRank = c - '1';
        else if (c != 'x' && c != '-' && c != ':') {
            *reason = "unreadable move";
            return NO_MOVE;
        }
    }

    for (int32_t k = 0; k < n; ++k) {
        Move m = legal[k];
        int32_t from = moveFrom(m);
        if (cellAt(&board, from)->type != pieceType || moveTo(m) != toSquare) continue;
        if (fromFile >= 0 && fileOf(from) != fromFile) continue;
        if (fromRank >= 0 && rankOf(from) != fromRank) continue;
        char p = promotionOf(m);
        // A promotion written without its piece is taken as a queen.
        if (p != (promotion ? promotion : (p ? 'Q' : 0))) continue;
        found = m;
        ++matches;
    }
    *reason = matches == 0 ? "illegal move" : matches > 1 ? "ambiguous move" : nullptr;
    return matches == 1 ? found : NO_MOVE;
}

// ---- statistics -----------------------------------------------------------------------------

struct PairKey {
    uint64_t key;
    Move move;
    bool operator==(const PairKey& o) const { return key == o.key && move == o.move; }
};

struct PairHash {
    size_t operator()(const PairKey& p) const {
        uint64_t h = p.key ^ (static_cast<uint64_t>(p.move) * 0x9e3779b97f4a7c15ULL);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

struct PairStats {
    int64_t games;
    int64_t score;  // 2 per win, 1 per draw, for the side that played the move
};

std::unordered_map<PairKey, PairStats, PairHash> stats;

// ---- PGN reading ----------------------------------------------------------------------------

struct Reader {
    FILE* file;
    int32_t line;
    bool lineStart;
    int pending;  // a character read ahead, or -2
};

int getChar(Reader* r) {
    int c;
    if (r->pending != -2) {
        c = r->pending;
        r->pending = -2;
    } else {
        c = std::fgetc(r->file);
    }
    if (c == '\n') {
        r->line += 1;
        r->lineStart = true;
    } else if (c != EOF) {
        r->lineStart = false;
    }
    return c;
}

void ungetChar(Reader* r, int c) {
    if (c == '\n') r->line -= 1;
    r->pending = c;
}

enum TokenKind { TOKEN_END, TOKEN_TAG, TOKEN_SYMBOL };

struct Token {
    TokenKind kind;
    std::string name;   // tag name, or the symbol
    std::string value;  // tag value
    int32_t line;
    bool bad;  // an unterminated or malformed tag
    const char* note;  // something left open before this token, or null
};

bool isSymbolChar(int c) {
    return c != EOF && !std::strchr(" \t\r\n{}();[]$", c) && c != '"' && c != '%' && c > ' ';
}

void skipToLineEnd(Reader* r) {
    int c;
    while ((c = getChar(r)) != EOF && c != '\n') {
    }
}

Token readTag(Reader* r, int32_t line) {
    Token t{TOKEN_TAG, "", "", line, false, nullptr};
    int c;
    while ((c = getChar(r)) == ' ' || c == '\t') {
    }
    while (c != EOF && c != ' ' && c != '\t' && c != '"' && c != ']' && c != '\n') {
        t.name += static_cast<char>(c);
        c = getChar(r);
    }
    while (c == ' ' || c == '\t') c = getChar(r);
    if (c != '"') {
        t.bad = true;
    } else {
        while ((c = getChar(r)) != EOF && c != '"' && c != '\n') {
            if (c == '\\') {
                int next = getChar(r);
                if (next == EOF) break;
                c = next;
            }
            t.value += static_cast<char>(c);
        }
        if (c != '"') t.bad = true;
        else c = getChar(r);
    }
    while (c != EOF && c != ']' && c != '\n') c = getChar(r);
    if (c != ']') t.bad = true;
    return t;
}

// The next tag or symbol; comments, escapes, variations and NAGs are skipped here.
Token nextToken(Reader* r) {
    int depth = 0;  // variation nesting
    for (;;) {
        bool atLineStart = r->lineStart;
        int c = getChar(r);
        if (c == EOF)
            return Token{TOKEN_END, "", "", r->line, false,
                         depth > 0 ? "variation not closed before the end of the file" : nullptr};
        if (c == '%' && atLineStart) {
            skipToLineEnd(r);
            continue;
        }
        if (c == '{') {
            while ((c = getChar(r)) != EOF && c != '}') {
            }
            if (c == EOF) return Token{TOKEN_END, "", "", r->line, false, "comment not closed before the end of the file"};
            continue;
        }
        if (c == ';') {
            skipToLineEnd(r);
            continue;
        }
        if (c == '(') {
            ++depth;
            continue;
        }
        if (c == ')') {
            if (depth > 0) --depth;
            continue;
        }
        if (c == '$') {
            while ((c = getChar(r)) != EOF && c >= '0' && c <= '9') {
            }
            if (c != EOF) ungetChar(r, c);
            continue;
        }
        if (c == '[' && depth == 0) return readTag(r, r->line);
        // Tags never stand inside move text: a tag at the start of a line after an unclosed
        // variation begins the next game, which must not be lost with the variation.
        if (c == '[' && atLineStart) {
            Token t = readTag(r, r->line);
            t.note = "variation not closed before the next game's tags";
            return t;
        }
        if (!isSymbolChar(c)) continue;
        Token t{TOKEN_SYMBOL, "", "", r->line, false, nullptr};
        while (isSymbolChar(c)) {
            t.name += static_cast<char>(c);
            c = getChar(r);
        }
        if (c != EOF) ungetChar(r, c);
        if (depth > 0) continue;
        return t;
    }
}

// ---- games ----------------------------------------------------------------------------------

struct Counts {
    int64_t games = 0;
    int64_t used = 0;
    int64_t withErrors = 0;
    int64_t unfinished = 0;
    int64_t skipped = 0;
};

struct Game {
    int64_t number = 0;
    int32_t line = 0;
    std::string fen;
    std::string resultTag;
    std::string variant;
    bool started = false;    // a tag or move has been seen
    bool inMoves = false;    // the move text has begun
    bool positioned = false;
    bool failed = false;     // no further move of this game is read
    bool skipped = false;    // the whole game is left out
    int32_t ply = 0;
    int32_t firstMoveNumber = 1;
    int32_t firstSide = 1;
    std::vector<std::pair<PairKey, int32_t>> plays;  // (key, move), side to move
};

const char* pgnName = "";
int32_t maxPly = DEFAULT_MAX_PLY;
Counts counts;

void report(const Game& g, int32_t line, const std::string& message) {
    std::fprintf(stderr, "makebook: %s:%d: game %" PRId64 ": %s\n", pgnName, line, g.number, message.c_str());
}

std::string moveLabel(const Game& g, const std::string& san) {
    // Full-move number and side of the ply being read.
    int32_t plyFromWhite = g.ply + (g.firstSide > 0 ? 0 : 1);
    int32_t number = g.firstMoveNumber + plyFromWhite / 2;
    return std::to_string(number) + (plyFromWhite % 2 == 0 ? ". " : "... ") + san;
}

bool isResult(const std::string& s) { return s == "1-0" || s == "0-1" || s == "1/2-1/2" || s == "*"; }

void beginPosition(Game* g) {
    if (g->positioned || g->skipped) return;
    g->positioned = true;
    if (!g->variant.empty()) {
        std::string v = g->variant;
        for (char& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (v != "standard" && v != "chess") {
            report(*g, g->line, "variant \"" + g->variant + "\" is not standard chess; game left out");
            g->skipped = true;
            return;
        }
    }
    const char* fen = g->fen.empty() ? START_POSITION : g->fen.c_str();
    if (!setPosition(fen)) {
        report(*g, g->line, "bad FEN tag \"" + g->fen + "\"; game left out");
        g->skipped = true;
        return;
    }
    g->firstSide = node.side;
    // The full-move number is the FEN's sixth field.
    if (!g->fen.empty()) {
        const char* p = fen;
        for (int field = 0; field < 5 && p; ++field) {
            p = std::strchr(p, ' ');
            if (p) ++p;
        }
        if (p && *p >= '1' && *p <= '9') g->firstMoveNumber = std::atoi(p);
    }
}

void playSan(Game* g, const std::string& san, int32_t line) {
    beginPosition(g);
    if (g->skipped || g->failed) return;
    if (g->ply >= maxPly) return;
    const char* reason = nullptr;
    Move m = matchSan(san, &reason);
    if (m == NO_MOVE) {
        report(*g, line,
               "move " + moveLabel(*g, san) + ": " + (reason ? reason : "illegal move") + "; rest of the game not used");
        g->failed = true;
        return;
    }
    g->plays.push_back({PairKey{node.key, m}, node.side});
    playMove(m);
    g->ply += 1;
}

void finishGame(Game* g, const std::string& resultToken) {
    if (!g->started) return;
    counts.games += 1;
    if (g->failed) counts.withErrors += 1;
    if (g->skipped) {
        counts.skipped += 1;
        return;
    }
    std::string result = resultToken.empty() ? g->resultTag : resultToken;
    int32_t whitePoints;
    if (result == "1-0") whitePoints = 2;
    else if (result == "0-1") whitePoints = 0;
    else if (result == "1/2-1/2") whitePoints = 1;
    else {
        counts.unfinished += 1;
        return;
    }
    counts.used += 1;
    // A position and move repeated within one game counts once for it.
    std::unordered_set<PairKey, PairHash> seen;
    for (const auto& [pair, side] : g->plays) {
        if (!seen.insert(pair).second) continue;
        PairStats& s = stats[pair];
        s.games += 1;
        s.score += side > 0 ? whitePoints : 2 - whitePoints;
    }
}

bool readPgn(const char* path) {
    FILE* file = std::fopen(path, "r");
    if (!file) {
        std::fprintf(stderr, "makebook: cannot open %s: %s\n", path, std::strerror(errno));
        return false;
    }
    pgnName = path;
    Reader r{file, 1, true, -2};
    Game g;
    int64_t number = 0;
    auto startGame = [&](int32_t line) {
        g = Game();
        g.number = ++number;
        g.line = line;
        g.started = true;
    };
    for (;;) {
        Token t = nextToken(&r);
        if (t.note) report(g, t.line, t.note);
        if (t.kind == TOKEN_END) break;
        if (t.kind == TOKEN_TAG) {
            // A tag after move text begins the next game (the last one had no result token).
            if (!g.started || g.inMoves) {
                if (g.started) finishGame(&g, "");
                startGame(t.line);
            }
            if (t.bad) {
                report(g, t.line, "malformed tag [" + t.name + " ...]; tag ignored");
                continue;
            }
            if (t.name == "FEN") g.fen = t.value;
            else if (t.name == "Result") g.resultTag = t.value;
            else if (t.name == "Variant") g.variant = t.value;
            continue;
        }
        std::string s = t.name;
        if (!g.started) startGame(t.line);
        g.inMoves = true;
        if (isResult(s)) {
            finishGame(&g, s);
            g = Game();
            continue;
        }
        std::string bare = s;
        while (!bare.empty() && std::strchr("+#!?", bare.back())) bare.pop_back();
        if (bare != "0-0" && bare != "0-0-0" && !s.empty() && s[0] >= '0' && s[0] <= '9') {
            // A move number ("12.", "12...", or glued to its move: "12.Nf3").
            size_t k = 0;
            while (k < s.size() && s[k] >= '0' && s[k] <= '9') ++k;
            if (k < s.size() && s[k] != '.') {
                playSan(&g, s, t.line);  // not a move number: reported as a bad move
                continue;
            }
            while (k < s.size() && s[k] == '.') ++k;
            s = s.substr(k);
            if (s.empty()) continue;
        }
        // Annotation symbols standing alone ("!", "+-", "=") are no moves; a null move ("--")
        // cannot be played and is reported.
        bool hasLetter = s == "--";
        for (char c : s) hasLetter = hasLetter || std::isalnum(static_cast<unsigned char>(c));
        if (!hasLetter) continue;
        playSan(&g, s, t.line);
    }
    if (g.started) finishGame(&g, "");
    std::fclose(file);
    return true;
}

// ---- writing and dumping --------------------------------------------------------------------

bool writeBook(const char* path, int32_t minGame, int64_t* positionsOut, int64_t* recordsOut) {
    std::vector<Entry> entries;
    std::vector<int64_t> scores;
    for (const auto& [pair, s] : stats) {
        if (s.games < minGame) continue;
        entries.push_back(Entry{pair.key, pair.move, 0});
        scores.push_back(s.score);
    }
    // Scores per key, then scaled weights: the best-scoring move of a position gets 1000.
    std::unordered_map<uint64_t, int64_t> bestScore;
    for (size_t i = 0; i < entries.size(); ++i) {
        int64_t& b = bestScore[entries[i].key];
        b = std::max(b, scores[i]);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        int64_t best = bestScore[entries[i].key];
        int64_t w = best == 0 ? 1 : (scores[i] * WEIGHT_SCALE + best / 2) / best;
        entries[i].weight = static_cast<uint16_t>(std::clamp<int64_t>(w, 1, WEIGHT_SCALE));
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        int c = compareKeys(a.key, b.key);
        if (c != 0) return c < 0;
        if (a.weight != b.weight) return a.weight > b.weight;
        return a.move < b.move;
    });

    FILE* out = std::fopen(path, "wb");
    if (!out) {
        std::fprintf(stderr, "makebook: cannot write %s: %s\n", path, std::strerror(errno));
        return false;
    }
    bool ok = true;
    for (const Entry& e : entries) {
        uint8_t bytes[RECORD_SIZE];
        storeEntry(bytes, e);
        if (std::fwrite(bytes, 1, sizeof bytes, out) != sizeof bytes) {
            ok = false;
            break;
        }
    }
    if (std::fclose(out) != 0) ok = false;
    if (!ok) {
        std::fprintf(stderr, "makebook: writing %s failed: %s\n", path, std::strerror(errno));
        return false;
    }
    *positionsOut = static_cast<int64_t>(bestScore.size());
    *recordsOut = static_cast<int64_t>(entries.size());
    return true;
}

int dumpBook(const char* path) {
    FILE* in = std::fopen(path, "rb");
    if (!in) {
        std::fprintf(stderr, "makebook: cannot open %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    std::printf("%8s  %-16s  %-5s  %6s\n", "record", "key", "move", "weight");
    uint8_t bytes[RECORD_SIZE];
    int64_t index = 0;
    bool havePrevious = false;
    uint64_t previous = 0;
    int64_t misordered = 0;
    size_t got;
    while ((got = std::fread(bytes, 1, sizeof bytes, in)) == sizeof bytes) {
        Entry e = loadEntry(bytes);
        ++index;
        bool outOfOrder = havePrevious && compareKeys(previous, e.key) > 0;
        if (outOfOrder) ++misordered;
        std::printf("%8" PRId64 "  %016" PRIx64 "  %-5s  %6u%s\n", index, e.key, moveName(e.move).c_str(), e.weight,
                    outOfOrder ? "  out of order" : "");
        previous = e.key;
        havePrevious = true;
    }
    bool readError = std::ferror(in) != 0;
    std::fclose(in);
    if (readError) {
        std::fprintf(stderr, "makebook: reading %s failed\n", path);
        return 1;
    }
    std::printf("%" PRId64 " records", index);
    if (got > 0) std::printf(", %zu trailing bytes ignored", got);
    if (misordered > 0) std::printf(", %" PRId64 " out of order", misordered);
    std::printf("\n");
    return misordered > 0 ? 1 : 0;
}

void usage() {
    std::fprintf(stderr,
                 "usage: makebook -pgn GAMES.pgn -bin BOOK.bin [-max-ply N] [-min-game N]\n"
                 "       makebook -dump BOOK.bin\n");
}

bool readCount(const char* text, int32_t* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const char* pgn = nullptr;
    const char* bin = nullptr;
    const char* dump = nullptr;
    int32_t minGame = DEFAULT_MIN_GAME;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const char* v = argv[++i];
        if (a == "-pgn") pgn = v;
        else if (a == "-bin") bin = v;
        else if (a == "-dump") dump = v;
        else if (a == "-max-ply" && readCount(v, &maxPly)) continue;
        else if (a == "-min-game" && readCount(v, &minGame)) continue;
        else {
            usage();
            return 2;
        }
    }
    if (dump) {
        if (pgn || bin) {
            usage();
            return 2;
        }
        return dumpBook(dump);
    }
    if (!pgn || !bin) {
        usage();
        return 2;
    }
    initEngineTables(0);
    if (!readPgn(pgn)) return 1;
    int64_t positions = 0, records = 0;
    if (!writeBook(bin, minGame, &positions, &records)) return 1;
    std::printf("makebook: %" PRId64 " games read: %" PRId64 " used, %" PRId64 " with errors, %" PRId64
                " without result, %" PRId64 " left out; %" PRId64 " positions, %" PRId64 " records written to %s\n",
                counts.games, counts.used, counts.withErrors, counts.unfinished, counts.skipped, positions, records,
                bin);
    return 0;
}
