// Position set-up from FEN text, the key drawing and the cannot-win rule.
#include <gtest/gtest.h>

#include <string>

#include "engine/options.h"
#include "engine/position.h"
#include "tests/support/test_support.h"

namespace {

// Each Position keeps its own node but writes into the shared mainBoard, so setting one Position
// overwrites the board behind any other; only what is already held in a node survives.
struct Position {
    SearchBoard* board = &mainBoard;
    TreeNode node;
    bool set(const char* fen) { return setupFen(&node, board, fen); }
};

// Square index with 16 cells per rank and the file in the low bits: e4 gives 4 + 16 x 3 = 52
// (0x34).
int32_t sq(const char* name) { return (name[0] - 'a') + 16 * (name[1] - '1'); }

TEST(Keys, DrawnSequenceMatchesTheSystemGenerator) {
    initCoreOnce();
    EXPECT_EQ(staticKinds[0].keys[0], 0x63c4f4bd84c2a297ULL);  // black king on a1
    EXPECT_EQ(sideKey, 0xa28c2b2a85a2a4bdULL);
    // Every kind has its own 64 keys: no two on-board keys of different kinds or squares coincide.
    EXPECT_NE(staticKinds[12].keys[0], staticKinds[0].keys[0]);
    EXPECT_EQ(staticKinds[7].keys[0x10], zobristKeys[0][0x18]);
}

TEST(Keys, StartPositionFromNullText) {
    initCoreOnce();
    // A null text is taken as the start position; the parse fills gameRecord, and
    // setPositionFromFen below builds the node from it.
    ASSERT_EQ(parseFen(nullptr), 0);
    EXPECT_STREQ(gameRecord.fenText, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR");  // board field cut at its space
    TreeNode node;
    bindNode(&node, &mainBoard);
    ASSERT_EQ(setPositionFromFen(&node, &gameRecord), 0);
    // The key is checked against a fixed value and also against a fresh computation from the
    // board.
    EXPECT_EQ(node.key, 0x8a728bf864136298ULL);
    EXPECT_EQ(node.key, computeKey(&node));
    EXPECT_EQ(node.side, 1);
    EXPECT_EQ(node.status & ALL_CASTLING, ALL_CASTLING);
    EXPECT_EQ(node.epSquare, NO_SQUARE);
    EXPECT_EQ(gameRecord.moveNumber, 1);
    EXPECT_EQ(movesPlayed, 1);
    EXPECT_EQ(rootSide, -1);  // the side not to move
    EXPECT_EQ(mainBoard.pieceCount, 32);
    // Both sides' non-pawn material: 716 + 706 + 500 + 464 = 2386 each, 4772 in all.
    EXPECT_EQ(mainBoard.nonPawnMaterial, 2 * (716 + 2 * 353 + 2 * 250 + 2 * 232));
    // Bitboards number squares 8 x rank + file: 0xffff is ranks 1 and 2, where white's men stand,
    // and bits 48..55 are rank 7 with black's pawns.
    EXPECT_EQ(node.ownPieces, 0xffffULL);
    EXPECT_EQ(node.enemyPawns, 0x00ff000000000000ULL);
    EXPECT_EQ(node.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), 0);
}

TEST(Keys, BlackToMoveAddsTheSideKey) {
    Position w, b;
    ASSERT_TRUE(w.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -"));
    uint64_t white = w.node.key;
    ASSERT_TRUE(b.set("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq -"));
    // The two set-ups differ only in the side to move, so their keys differ by exactly sideKey.
    EXPECT_EQ(b.node.key, white ^ sideKey);
}

TEST(PieceLists, RunPawnsFirstAndKingLast) {
    Position p;
    ASSERT_TRUE(p.set(nullptr));
    // Each list runs from the side's head record to the shared emptyRecord sentinel. Every link
    // must be matched by prev, the types must never decrease, and each record must be the one its
    // square's cell points to.
    for (SideRecord* side : {&mainBoard.white, &mainBoard.black}) {
        int32_t last = 0, count = 0;
        PieceRecord* prev = &side->head;
        for (PieceRecord* r = side->head.next; r != &mainBoard.emptyRecord; r = r->next) {
            EXPECT_EQ(r->prev, prev);
            EXPECT_GE(r->type, last);
            EXPECT_EQ(cellAt(&mainBoard, r->square), r);
            last = r->type;
            prev = r;
            ++count;
        }
        EXPECT_EQ(count, 16);
        EXPECT_EQ(last, KING);
    }
    EXPECT_EQ(pawnsOn(&mainBoard.white, 4), 1);
    EXPECT_EQ(pawnsOn(&mainBoard.black, -2), 0);
    EXPECT_EQ(mainBoard.kinds[7].count, 8);
    EXPECT_EQ(mainBoard.kinds[7].value, 54);
}

TEST(Fen, AcceptedAndRejectedTexts) {
    struct Case {
        const char* fen;
        bool ok;
    } cases[] = {
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", true},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR B KQkq -", true},  // side letter in either case
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w", true},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w nil nil", true},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR", false},        // ends after the board
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq -", false},  // bad side letter
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR wb KQkq -", false},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KXkq -", false},  // bad castling letter
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e9", false},  // ep off the board
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq i3", false},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e3x", false},
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN w KQkq -", false},  // ends before h1
        {"rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", false}, // nine squares
        {"rnbqkbnr/pppppppp/44/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", true},
        {"rnbqkbnr/ppppppppp/7/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", false}, // ninth square
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNRR w KQkq -", true},  // after h1: not read
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBN/R w KQkq -", false}, // '/' inside a rank
        {"rnbqkbnr/pppppppp/8/3x4/8/8/PPPPPPPP/RNBQKBNR w KQkq -", false}, // not a piece letter
        {"rnbqkbnr/pppppppp/8/3E4/8/8/PPPPPPPP/RNBQKBNR w KQkq -", false}, // the empty letter
        {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBKR w KQkq -", false},  // a second white king
        {"rnbqkbnr/pppppppp/8/8/8/P7/PPPPPPPP/RNBQKBNR w KQkq -", false}, // a ninth white pawn
        {"rnbqkbnr/pppppppp/8/8/8/N7/PPPPPPP1/RNBQKBNR w KQkq -", true},  // a third knight takes a pawn record
        {"8/8/8/8/8/8/8/8 w KQkq -", true},                               // no kings
    };
    for (const Case& c : cases) {
        Position p;
        EXPECT_EQ(p.set(c.fen), c.ok) << c.fen;
        // Every accepted text must also leave a key equal to a fresh computation, so a parse that
        // returns true but builds a half-made position is still caught.
        if (c.ok) {
            EXPECT_EQ(p.node.key, computeKey(&p.node)) << c.fen;
        }
    }
    // A valid FEN followed by a long run of spaces: parseFenInto gives -1 for a text too long to
    // store, rather than keeping part of it.
    std::string longText(300, ' ');
    longText.replace(0, 51, "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -");
    GameRecord g;
    EXPECT_EQ(parseFenInto(&g, longText.c_str()), -1);  // too long to keep whole
}

TEST(Fen, CastlingLettersInAnyOrderAndDroppedRights) {
    const char* orders[] = {"KQkq", "qkQK", "kQqK"};
    // Every order of the four castling letters must give the same mask, 30.
    for (const char* order : orders) {
        GameRecord g;
        std::string fen = std::string("r3k2r/8/8/8/8/8/8/R3K2R w ") + order + " -";
        ASSERT_EQ(parseFenInto(&g, fen.c_str()), 0);
        EXPECT_EQ(g.castling, 30);
    }
    Position p;
    // The text claims all four rights, but white's are dropped because the king is not on e1;
    // black keeps both.
    ASSERT_TRUE(p.set("r3k2r/8/8/8/8/8/8/R4K1R w KQkq -"));  // white king off e1
    EXPECT_EQ(p.node.status & ALL_CASTLING, BLACK_KINGSIDE | BLACK_QUEENSIDE);
    ASSERT_TRUE(p.set("8/8/8/8/8/8/8/8 w KQkq -"));
    EXPECT_EQ(p.node.status & ALL_CASTLING, 0);
    EXPECT_EQ(p.node.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), WHITE_CANNOT_WIN | BLACK_CANNOT_WIN);
}

TEST(Fen, EnPassantSquare) {
    Position p;
    // Black to move, white pawn just went e2-e4, no black pawn beside it.
    ASSERT_TRUE(p.set("4k3/8/8/8/4P3/8/8/4K3 b - e3"));
    // With no black pawn beside e4 the square is still stored and flagged, but epCaptureSquare
    // stays NO_SQUARE and the key holds no en-passant term.
    EXPECT_EQ(p.node.epSquare, sq("e3"));
    EXPECT_TRUE(p.node.searchFlags & EP_SQUARE_SET);
    EXPECT_EQ(p.node.epCaptureSquare, NO_SQUARE);
    uint64_t without = p.node.key;
    EXPECT_EQ(without, computeKey(&p.node));
    // With a black pawn on d4 the key holds the en-passant key of e3.
    ASSERT_TRUE(p.set("4k3/8/8/8/3pP3/8/8/4K3 b - e3"));
    // With a black pawn on d4 able to take, epCaptureSquare is set as well.
    EXPECT_EQ(p.node.epCaptureSquare, sq("e3"));
    Position q;
    ASSERT_TRUE(q.set("4k3/8/8/8/3pP3/8/8/4K3 b - -"));
    EXPECT_EQ(p.node.key, q.node.key ^ epKeys[sq("e3")]);
    // An implausible square (no pawn in front of it, wrong rank) is treated as none.
    for (const char* fen : {"4k3/8/8/8/8/8/8/4K3 b - e3", "4k3/8/8/8/3pP3/8/8/4K3 w - e3",
                            "4k3/8/8/8/3pP3/4N3/8/4K3 b - e3", "4k3/8/8/8/3p4/8/8/4K3 b - d3"}) {
        // The four cases are: no white pawn on e4; white to move; e3 taken by a knight; d3 given
        // with a black pawn, not a white one, on d4.
        ASSERT_TRUE(p.set(fen)) << fen;
        EXPECT_EQ(p.node.epSquare, NO_SQUARE) << fen;
        EXPECT_FALSE(p.node.searchFlags & EP_SQUARE_SET) << fen;
        EXPECT_EQ(p.node.key, computeKey(&p.node)) << fen;
    }
}

TEST(Fen, PromotedPiecesTakePawnRecords) {
    Position p;
    ASSERT_TRUE(p.set("4k3/8/8/8/8/8/NNN5/4K3 w - -"));
    // Three white knights: the third has no knight record left and takes one of the white pawn
    // records, indices 17 to 24 of pieces.
    EXPECT_EQ(mainBoard.kinds[8].count, 3);
    PieceRecord* third = cellAt(&mainBoard, sq("c2"));
    EXPECT_GE(third - mainBoard.pieces, 17);
    EXPECT_LE(third - mainBoard.pieces, 24);  // a white pawn record
    EXPECT_EQ(third->type, KNIGHT);
    EXPECT_EQ(third->kind, &mainBoard.kinds[8]);
    // The borrowed record points at the knight kind and its key row, so the promoted piece hashes
    // like any knight.
    EXPECT_EQ(third->keys, staticKinds[8].keys);
    EXPECT_EQ(p.node.key, computeKey(&p.node));
    // Nine white queens still fit: one queen record and eight pawn records.
    ASSERT_TRUE(p.set("QQQQQQQQ/Q7/8/8/8/8/8/k3K3 w - -"));
    EXPECT_EQ(mainBoard.kinds[11].count, 9);
}

TEST(CannotWin, MaterialRule) {
    struct Case {
        const char* fen;
        int32_t flags;
    } cases[] = {
        {"4k3/8/8/8/8/8/8/1NN1K3 w - -", WHITE_CANNOT_WIN | BLACK_CANNOT_WIN},  // KNN v K
        {"4k3/8/8/8/8/8/8/1NB1K3 w - -", BLACK_CANNOT_WIN},                     // bishop and knight win
        {"4k3/8/8/8/8/8/8/2B1K3 w - -", WHITE_CANNOT_WIN | BLACK_CANNOT_WIN},
        {"4k3/8/8/8/8/8/4P3/4K3 w - -", BLACK_CANNOT_WIN},
        {"4k3/8/8/8/8/8/8/3RK3 w - -", BLACK_CANNOT_WIN},
        {"4kb2/8/8/8/8/8/8/3BK3 w - -", WHITE_CANNOT_WIN | BLACK_CANNOT_WIN},
        {"3nk3/8/8/8/8/8/8/4K3 w - -", WHITE_CANNOT_WIN | BLACK_CANNOT_WIN},
    };
    for (const Case& c : cases) {
        Position p;
        ASSERT_TRUE(p.set(c.fen)) << c.fen;
        EXPECT_EQ(p.node.status & (WHITE_CANNOT_WIN | BLACK_CANNOT_WIN), c.flags) << c.fen;
    }
}

TEST(CannotWin, DrawRecognitionOptionSetsTheSideFlags) {
    Position p;
    ASSERT_TRUE(p.set(nullptr));
    EXPECT_EQ(mainBoard.white.cannotWinFlag, WHITE_CANNOT_WIN);
    EXPECT_EQ(mainBoard.black.cannotWinFlag, BLACK_CANNOT_WIN);
    // With drawRecognition off both sides' cannotWinFlag fields are zero. The last line puts the
    // defaults back for later tests, which share currentOptions.
    currentOptions.drawRecognition = 0;
    ASSERT_TRUE(p.set(nullptr));
    EXPECT_EQ(mainBoard.white.cannotWinFlag, 0);
    EXPECT_EQ(mainBoard.black.cannotWinFlag, 0);
    currentOptions = defaultOptions;
}

TEST(Board, GuardCellsAndPseudoRecords) {
    Position p;
    ASSERT_TRUE(p.set(nullptr));
    // Any on-board square plus any step in -128..127 reads a cell.
    EXPECT_EQ(cellAt(&mainBoard, -128), &mainBoard.offBoardRecord);
    EXPECT_EQ(cellAt(&mainBoard, 0x77 + 127), &mainBoard.offBoardRecord);
    EXPECT_EQ(cellAt(&mainBoard, 0x08), &mainBoard.offBoardRecord);
    // NO_SQUARE reads as empty, so a look-up of an unset square finds no piece.
    EXPECT_EQ(cellAt(&mainBoard, NO_SQUARE), &mainBoard.emptyRecord);
    EXPECT_EQ(cellAt(&mainBoard, sq("e4")), &mainBoard.emptyRecord);
    // emptyRecord sits at the very start of the board, so the board's address is also that
    // record's address.
    EXPECT_EQ(reinterpret_cast<void*>(&mainBoard), reinterpret_cast<void*>(&mainBoard.emptyRecord));
    EXPECT_EQ(mainBoard.emptyRecord.code, EMPTY_CODE);
    EXPECT_EQ(mainBoard.offBoardRecord.colour, 0);
    EXPECT_EQ(mainBoard.kinds[12].next, nullptr);
    // The static rows are linked in code order as well.
    for (int32_t code = 0; code < 12; ++code) EXPECT_EQ(staticKinds[code].next, &staticKinds[code + 1]) << code;
    EXPECT_EQ(staticKinds[12].next, nullptr);
    EXPECT_EQ(mainBoard.kinds[6].squareTable, emptySquareTable);
    EXPECT_EQ(findPieceKind('N', 1), &mainBoard.kinds[8]);
    // findPieceKind takes a letter and a colour (1 white, -1 black) and finds no row for a white
    // king.
    EXPECT_EQ(findPieceKind('K', 1), nullptr);
    EXPECT_EQ(findPieceKind('Q', -1), &mainBoard.kinds[1]);
}

TEST(Nodes, CopyNodeStateCopiesTheStateBlockOnly) {
    Position p;
    ASSERT_TRUE(p.set("r3k2r/8/8/8/8/8/8/R3K2R b KQkq -"));
    TreeNode copy;
    bindNode(&copy, &mainBoard);
    copy.moves[0] = 0x1234;
    // Copies the state block from p.node: key and status come over, but the write cursor is reset
    // to the copy's own move list, and the list's contents stay as they were.
    copyNodeState(&copy, &p.node);
    EXPECT_EQ(copy.key, p.node.key);
    EXPECT_EQ(copy.status, p.node.status);
    EXPECT_EQ(copy.writeCursor, copy.moves);
    EXPECT_EQ(copy.moves[0], 0x1234);
    Move a = 0x1c0c, b = 0x1c0c, c = NO_MOVE;
    // sameMove returns 1 for equal codes and 0 otherwise, here against NO_MOVE.
    EXPECT_EQ(sameMove(&a, &b), 1);
    EXPECT_EQ(sameMove(&a, &c), 0);
}

}  // namespace
