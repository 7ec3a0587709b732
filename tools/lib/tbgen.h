// The table generator: depth-to-mate tables made by retrograde analysis from the rules of chess,
// written as plain table files in the numbering of the catalogue's index functions.
//
// Distances are counted in moves; the fifty-move rule is ignored and castling never arises in
// these endings. When both sides have pawns, the positions right after a double step with an
// en-passant capture at hand are nodes of their own. Captures and promotions are answered by
// the smaller tables (colour-exchanged ones included), which are made first or read from the
// output directory.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tbgen {

constexpr int32_t MAX_MEN = 5;  // kings included; six-man tables do not fit in memory here

enum PieceKind : int8_t { PAWN = 0, KNIGHT = 1, BISHOP = 2, ROOK = 3, QUEEN = 4, KING = 5 };
enum Colour : int8_t { WHITE = 0, BLACK = 1 };

// A position as a list of men. A man whose square is negative is gone (captured). epSlot names
// the pawn that has just made a double step when the side to move has a pawn beside it (the
// position is then an en-passant node); -1 otherwise.
struct Pos {
    int32_t n;
    int8_t kind[MAX_MEN];
    int8_t colour[MAX_MEN];
    int8_t square[MAX_MEN];
    int32_t side;
    int32_t epSlot;
};

// Values: a distance in plies from the side to move's view. Odd p: the side to move mates in
// (p + 1) / 2 moves; even p: it is mated in p / 2 moves (0: it is checkmated).
constexpr int32_t VALUE_DRAW = -1;
constexpr int32_t VALUE_ILLEGAL = -2;  // no such position (or a table that cannot answer it)

inline bool isWin(int32_t v) { return v >= 0 && (v & 1); }
inline bool isLoss(int32_t v) { return v >= 0 && !(v & 1); }
inline int32_t movesOf(int32_t v) { return (v + 1) / 2; }
// The other side's value of a position whose child has this value (one ply more).
int32_t parentValueOf(int32_t childValue);

// Entry encodings of the table files. 8-bit: mate in n is 127 - n (n = 127: -128), mated in n
// is n - 127 (n = 127: -127), draw 0; a checkmated side to move and everything unused 127.
// 16-bit: 32767 - n, -32767 + n (checkmated -32767), draw 0, unused 0x7fff. *fits is false when
// the distance has no code (the entry then holds the unused code).
int8_t encode8(int32_t value, bool* fits);
uint16_t encode16(int32_t value, bool* fits);
// The value of an 8-bit entry; 127 gives VALUE_ILLEGAL (no answer: checkmated or unused).
int32_t decode8(int8_t code);

// ---- the catalogue's constant data ----------------------------------------------------------

struct TableRow {
    int32_t id;
    const char* name;
    uint32_t flags;
    int64_t length[2];
};
// The row of a table name, or null.
const TableRow* findRow(const std::string& name);

// The table names of all 3-man or all 4-man tables, in catalogue order.
std::vector<std::string> tableNames(int32_t men);

// ---- positions ------------------------------------------------------------------------------

// Reads the board and side fields of FEN text (and its en-passant field, kept only when the
// side to move has a pawn beside the pawn that made the double step). False on bad text.
bool posFromFen(const std::string& fen, Pos* pos);
std::string fenOf(const Pos& pos);
// A 64-byte board in the probe's piece codes (0 black king .. 6 empty .. 12 white king).
void boardOf(const Pos& pos, uint8_t board[64]);
// The en-passant square (the square the pawn passed over), or -1.
int32_t epSquareOf(const Pos& pos);
// Legal as a table position: men on distinct squares, no pawn on the first or last rank, the
// side not to move not in check, and a consistent en-passant node.
bool isLegal(const Pos& pos);
// The legal moves' children (captures and promotions change the material).
std::vector<Pos> children(const Pos& pos);
bool inCheck(const Pos& pos, int32_t colour);
// Moves text of the move from pos to child ("e7e8q").
std::string moveText(const Pos& pos, const Pos& child);

// ---- tables ---------------------------------------------------------------------------------

struct TableStats {
    std::string name;
    double seconds = 0;
    // Nodes per side to move: legal positions, those with several nodes (like men exchanged,
    // without pawns a white king on the long diagonal) counted once per node.
    int64_t wins[2] = {0, 0}, losses[2] = {0, 0}, draws[2] = {0, 0};
    int32_t longestWin[2] = {0, 0};   // moves
    int32_t longestLoss[2] = {0, 0};  // moves
    int32_t levels = 0;               // plies processed
    // Entries whose distance has no 8-bit code: side, index, value.
    struct Overflow {
        int32_t side;
        int64_t index;
        int32_t value;
    };
    std::vector<Overflow> overflows;
};

// A solved table: answers positions of its material (either colour orientation).
class Table {
public:
    virtual ~Table() = default;
    const TableRow* row;
    // The value of a legal position of this table's material, else VALUE_ILLEGAL.
    int32_t value(const Pos& pos) const;
    // The same for a position known to be legal and of this material.
    virtual int32_t lookup(const Pos& pos) const = 0;

protected:
    explicit Table(const TableRow* r);
    uint32_t key_[2];  // material keys: white as the first side, and colours exchanged
};

struct Options {
    std::string dir = ".";
    int32_t threads = 0;         // 0: the machine's processors
    bool progress = false;       // lines on standard error during long runs
    bool writeFiles = true;      // false: solve in memory only
    bool reuseFiles = true;      // read smaller tables from dir when present with the right size
    // Tables solved in this run are kept in their own form below this many nodes (both sides);
    // larger ones are answered from their written files.
    int64_t keepNodes = int64_t(1) << 26;
};

class Generator {
public:
    explicit Generator(const Options& options);
    ~Generator();
    // Makes the table (and first the smaller ones it needs). False with a message on failure.
    bool make(const std::string& name, std::string* error);
    // A table made or read by this generator, or null.
    const Table* table(const std::string& name) const;
    // The value of any position with at most MAX_MEN men whose table is loaded (kings only:
    // a draw); VALUE_ILLEGAL when the table is not loaded.
    int32_t value(const Pos& pos) const;
    const std::vector<TableStats>& stats() const { return stats_; }
    // Names made (not read) by this generator, in order.
    std::vector<std::string> made() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    std::vector<TableStats> stats_;
};

// The materials that a table's captures and promotions lead to (names, catalogue orientation).
std::vector<std::string> successorTables(const std::string& name);

}  // namespace tbgen
