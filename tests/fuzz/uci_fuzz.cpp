// A seeded fuzzer for merrow's command loop: it spawns the real program and feeds it blocks of
// random lines, valid, half-valid and hostile: positions from good and mutated FENs with random,
// illegal and oddly written move lists, every option with extreme, negative, non-numeric and
// empty values, odd paths for the book and the tablebases, every "go" form with odd numbers,
// "stop" and "ponderhit" at random moments, overlong lines and raw bytes (NUL, invalid UTF-8).
//
// After every block it checks that the program is alive, answers each "isready", ends each
// "go" with exactly one "bestmove" (or refuses it while a ponder or infinite search runs) once
// a "stop" has been sent, and that each "bestmove" is a legal move of the position the "go"
// searched ("0000" when there is none). The position is followed with the engine core's own
// FEN set-up and legal-move list; after a move text that is not plain coordinates the position
// counts as unknown and only the form of the answer is checked until the next position is set.
//
// Usage: uci_fuzz --merrow PATH [--seed N] [--blocks N] [--seconds S] [--slow F] [--verbose]
// With --seconds it runs one session per seed (N, N + 1, ...) until the time is up. A failure
// prints its seed and block, the lines of that block and the end of the output; the same seed
// and block count replay it (timing aside).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/perft.h"
#include "engine/position.h"
#include "engine/think.h"
#include "tools/lib/uci_child.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---- settings -----------------------------------------------------------------------------------

struct Settings {
    std::string merrow;
    uint64_t seed = 1;
    int blocks = 40;
    double seconds = 0;  // 0: one session of `blocks` blocks
    double slow = 1;     // timeout factor (sanitizer builds)
    bool verbose = false;
};

// ---- the program under test ------------------------------------------------------------------

// The program's standard output as lines, read on a thread of its own (the program never
// waits on a full pipe while lines are sent to it).
class Program {
public:
    bool start(const std::string& path, const std::string& dir) {
        errPath_ = dir + "/stderr.txt";
        if (!child_.start(path, dir, errPath_)) return false;
        reader_ = std::thread([this] { readLoop(); });
        return true;
    }

    // False when the program no longer reads (it died).
    bool send(const std::string& bytes) { return child_.send(bytes); }

    // Waits until `pred` holds for the lines read so far (or the output has ended).
    template <class Pred>
    bool waitFor(Pred pred, double seconds) {
        std::unique_lock<std::mutex> lock(lock_);
        return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return pred(lines_) || ended_; }) &&
               pred(lines_);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> guard(lock_);
        return lines_;
    }
    bool ended() {
        std::lock_guard<std::mutex> guard(lock_);
        return ended_;
    }

    // Closes the input and collects the exit status (-1 when it had to be killed).
    int finish(double seconds) {
        int status = child_.finish(seconds);
        if (reader_.joinable()) reader_.join();
        return status;
    }
    std::string errors() const {
        std::ifstream in(errPath_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    void readLoop() {
        std::string line;
        while (child_.readLine(&line, -1)) {
            std::lock_guard<std::mutex> guard(lock_);
            lines_.push_back(line);
            changed_.notify_all();
        }
        std::lock_guard<std::mutex> guard(lock_);
        ended_ = true;
        changed_.notify_all();
    }

    UciChild child_;
    std::string errPath_;
    std::thread reader_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// ---- the host's view of a line ---------------------------------------------------------------------

constexpr size_t LINE_LIMIT = 3999;  // characters of one read; the rest comes as the next line
const char* const COMMANDS[] = {"uci", "debug", "isready", "setoption", "ucinewgame", "position", "quit", "go",
                                "stop", "ponderhit"};

// The lines the host reads for one line sent: pieces of at most 3999 bytes, each cut at its
// first NUL, one trailing CR removed.
std::vector<std::string> hostLines(const std::string& raw) {
    std::vector<std::string> out;
    size_t pos = 0;
    do {
        std::string piece = raw.substr(pos, LINE_LIMIT);
        pos += piece.size();
        std::string seen = piece.substr(0, piece.find('\0'));
        if (!seen.empty() && seen.back() == '\r') seen.pop_back();
        out.push_back(seen);
    } while (pos < raw.size());
    return out;
}

std::vector<std::string> tokensOf(const std::string& line) {
    std::vector<std::string> tokens;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ') ++i;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') ++i;
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

bool isCommand(const std::string& word) {
    for (const char* c : COMMANDS)
        if (word == c) return true;
    return false;
}

// ---- the position the host holds, followed with the engine core -------------------------------------

const char START_FEN[] = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";

class PositionModel {
public:
    PositionModel() { reset(); }

    void reset() {
        lastFen_ = START_FEN;
        moves_.clear();
        known_ = true;
        replay();
    }

    // The host's "position" command on these tokens.
    void apply(const std::vector<std::string>& tokens) {
        size_t movesAt = 1;
        while (movesAt < tokens.size() && tokens[movesAt] != "moves") ++movesAt;
        std::string fen;
        bool fits = true;
        if (tokens[1] == "fen") {
            for (size_t i = 2; i < movesAt; ++i) {
                if (fen.size() + tokens[i].size() + 1 >= FEN_TEXT_SIZE) {
                    fits = false;
                    break;
                }
                fen += tokens[i] + " ";
            }
        } else {
            fen = START_FEN;
        }
        // The host sets the FEN in the engine module and in its own core, the same code as here.
        if (!fits || EngineSetPosition(fen.c_str()) != 0) {
            // The last good position stays (unknown if it was) and the moves are skipped.
            replay();
            return;
        }
        lastFen_ = fen;
        moves_.clear();
        known_ = true;
        for (size_t i = movesAt + 1; i < tokens.size() && known_; ++i) {
            int r = playText(tokens[i]);
            if (r == 0) break;  // illegal: the rest is skipped
            if (r < 0) known_ = false;
        }
    }

    bool known() const { return known_; }

    // The legal moves of the position as the host writes them.
    std::set<std::string> legalTexts() {
        Move legal[MOVE_LIST_SIZE];
        int32_t n = collectLegalMoves(&gameNode, legal, MOVE_LIST_SIZE);
        std::set<std::string> texts;
        for (int32_t i = 0; i < n; ++i) {
            char text[6];
            moveText(legal[i], &gameNode, text);
            texts.insert(text);
        }
        return texts;
    }

    // Random legal moves from the position, as texts; shuffles pieces back and forth when asked.
    std::vector<std::string> randomGame(std::mt19937_64& rng, int plies) {
        std::vector<std::string> texts;
        for (int i = 0; i < plies; ++i) {
            Move legal[MOVE_LIST_SIZE];
            int32_t n = collectLegalMoves(&gameNode, legal, MOVE_LIST_SIZE);
            if (n == 0) break;
            Move m = legal[rng() % static_cast<uint64_t>(n)];
            char text[6];
            moveText(m, &gameNode, text);
            texts.push_back(text);
            EnginePlayMove(m, ' ');
        }
        return texts;
    }

    // Sets the model back to its last good position (after a generator's trial moves).
    void replay() {
        if (EngineSetPosition(lastFen_.c_str()) != 0) EngineSetPosition(START_FEN);
        for (Move m : moves_) EnginePlayMove(m, ' ');
    }

private:
    // 1: played; 0: no move of the position (the host stops there); -1: a form the host may
    // read in more than one way (the position is unknown from here on).
    int playText(const std::string& text) {
        bool plain = (text.size() == 4 || text.size() == 5) && text[0] >= 'a' && text[0] <= 'h' && text[1] >= '1' &&
                     text[1] <= '8' && text[2] >= 'a' && text[2] <= 'h' && text[3] >= '1' && text[3] <= '8' &&
                     (text.size() == 4 || std::strchr("qrbnQRBN", text[4]) != nullptr);
        if (!plain) return -1;
        const int32_t from = (text[0] - 'a') + 16 * (text[1] - '1');
        const int32_t to = (text[2] - 'a') + 16 * (text[3] - '1');
        const char letter = text.size() == 5 ? static_cast<char>(std::tolower(text[4])) : 0;
        Move legal[MOVE_LIST_SIZE];
        int32_t n = collectLegalMoves(&gameNode, legal, MOVE_LIST_SIZE);
        std::vector<Move> matches;
        for (int32_t i = 0; i < n; ++i) {
            Move m = legal[i];
            int32_t t = static_cast<int8_t>(moveToByte(m));
            int32_t shown = t < 0 ? (t & 0x0f) + (t < -64 ? 0x70 : 0) : t;
            if (moveFrom(m) != from || shown != to) continue;
            char kind = 'q';
            if (t < 0) kind = (t >= -16 || t < -112) ? 'r' : (t >= -32 || t < -96) ? 'b' : 'n';
            if (letter == 'q' && t < 0) continue;
            if (letter != 0 && letter != 'q' && letter != kind) continue;
            matches.push_back(m);
        }
        if (matches.empty()) return 0;
        if (matches.size() > 1) return -1;  // a promotion without its letter: the picker decides
        EnginePlayMove(matches[0], ' ');
        moves_.push_back(matches[0]);
        return 1;
    }

    std::string lastFen_;
    std::vector<Move> moves_;
    bool known_ = true;
};

// ---- the generator -------------------------------------------------------------------------------------

const char* const GOOD_FENS[] = {
    START_FEN,
    "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1",
    "8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1",
    "8/P6k/8/8/8/8/1p6/K7 w - - 0 1",
    "8/1P5k/8/8/8/8/6p1/K7 b - - 0 1",
    "R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1",
    "7k/5Q2/6K1/8/8/8/8/8 b - - 0 1",
    "rnbqkbnr/ppp1p1pp/8/3pPp2/8/8/PPPP1PPP/RNBQKBNR w KQkq f6 0 3",
    "4k3/8/8/8/8/8/8/4K3 w - - 0 1",
    "4k3/8/8/8/8/8/8/R3K2R w KQ - 98 120",
    "6k1/8/8/8/8/8/8/KQ6 w - - 0 1",
    "r1bqkbnr/pppp1ppp/2n5/4p3/2B1P3/5Q2/PPPP1PPP/RNB1K1NR w KQkq - 0 1",
    "8/8/4k3/8/2KPP3/8/8/8 b - - 0 60",
};

const char* const OPTION_NAMES[] = {"Hash", "Ponder", "OwnBook", "Book_file", "Book_selectivity", "Book_learning",
                                    "MultiPV", "Contempt", "Use_tablebases", "NalimovPath", "NalimovCache",
                                    "UCI_LimitStrength", "UCI_ELO", "Clear_hash", "Threads"};

class Generator {
public:
    Generator(uint64_t seed, PositionModel* model, std::string dir) : rng_(seed), model_(model), dir_(std::move(dir)) {}

    // One line to send (without its newline) and a pause before it in milliseconds.
    std::pair<std::string, int> next() {
        int pause = chance(4) ? pick(60) : 0;
        switch (weighted({14, 8, 16, 6, 5, 12, 3, 3, 6, 4})) {
            case 0: return {cleanPosition(), pause};
            case 1: return {hostilePosition(), pause};
            case 2: return {goLine(), pause};
            case 3: return {"stop", pause + pick(40)};
            case 4: return {"ponderhit", pause + pick(40)};
            case 5: return {setOption(), pause};
            case 6: return {"ucinewgame", pause};
            case 7: return {chance(2) ? "uci" : "isready", pause};
            case 8: return {rawLine(), pause};
            default: return {smallHostile(), pause};
        }
    }

private:
    int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
    bool chance(int n) { return pick(n) == 0; }
    int weighted(std::initializer_list<int> weights) {
        int total = 0;
        for (int w : weights) total += w;
        int r = pick(total), i = 0;
        for (int w : weights) {
            if (r < w) return i;
            r -= w;
            ++i;
        }
        return 0;
    }
    template <class T, size_t N>
    const T& oneOf(const T (&items)[N]) {
        return items[pick(static_cast<int>(N))];
    }

    std::string number() {
        static const char* const ODD[] = {"0",          "-1",          "1",     "2",          "-1000", "999",
                                          "2147483647", "-2147483648", "2147483648", "99999999999999999999",
                                          "-99999999999999999999", "abc", "12x", "",  " ", "+5", "0x10", "1e3",
                                          "4294967296", "-0", "007"};
        if (chance(3)) return std::to_string(pick(3000));
        return oneOf(ODD);
    }

    std::string cleanPosition() {
        std::string fen = chance(3) ? START_FEN : oneOf(GOOD_FENS);
        std::string line = fen == START_FEN && chance(2) ? "position startpos" : "position fen " + fen;
        // Moves from a scratch game on the model, which is then set back.
        EngineSetPosition(fen.c_str());
        int plies = chance(6) ? 100 + pick(300) : pick(30);
        std::vector<std::string> moves;
        if (chance(3) && fen == START_FEN) {
            // Knights out and back past the fifty-move count, then play on.
            static const char* const SHUFFLE[] = {"g1f3", "g8f6", "f3g1", "f6g8"};
            int cycles = 20 + pick(40);
            for (int i = 0; i < cycles; ++i)
                for (const char* m : SHUFFLE) moves.emplace_back(m);
            EngineSetPosition(fen.c_str());
            for (const std::string& m : moves) {
                int32_t from = (m[0] - 'a') + 16 * (m[1] - '1'), to = (m[2] - 'a') + 16 * (m[3] - '1');
                EnginePlayMove(makeMoveCode(from, to), ' ');
            }
            plies = pick(20);
        }
        std::vector<std::string> more = model_->randomGame(rng_, plies);
        moves.insert(moves.end(), more.begin(), more.end());
        model_->replay();
        if (!moves.empty() || chance(4)) line += " moves";
        for (const std::string& m : moves) {
            if (line.size() + m.size() + 1 >= LINE_LIMIT) break;
            line += " " + m;
        }
        return line;
    }

    std::string mutate(std::string s) {
        int edits = 1 + pick(4);
        static const char ALPHABET[] = "pnbrqkPNBRQK12345678/ -wbKQkqa-h0123456789x";
        for (int e = 0; e < edits && !s.empty(); ++e) {
            size_t at = static_cast<size_t>(pick(static_cast<int>(s.size())));
            switch (pick(5)) {
                case 0: s.erase(at, 1); break;
                case 1: s.insert(at, 1, ALPHABET[pick(sizeof ALPHABET - 1)]); break;
                case 2: s[at] = ALPHABET[pick(sizeof ALPHABET - 1)]; break;
                case 3: s.insert(at, std::string(static_cast<size_t>(1 + pick(9)), '8')); break;
                default: s.insert(at, " " + number() + " "); break;
            }
        }
        return s;
    }

    std::string randomMoveText() {
        static const char* const FORMS[] = {"Nf3", "O-O", "O-O-O", "0-0", "e2-e4", "exd5", "e7e8=Q", "e2e4+",
                                            "e2e4#", "e2e4!", "e2e4q", "a7a8", "a7a8n", "b2b1R", "0000", "e1g1",
                                            "h9h1", "e2e", "", "x", "e2e4e2e4", "Ng1f3"};
        if (chance(3)) return oneOf(FORMS);
        std::string t;
        t += static_cast<char>('a' + pick(9));
        t += static_cast<char>('1' + pick(9));
        t += static_cast<char>('a' + pick(8));
        t += static_cast<char>('1' + pick(8));
        if (chance(6)) t += "qrbnQk"[pick(6)];
        return t;
    }

    std::string hostilePosition() {
        std::string line = "position";
        switch (pick(7)) {
            case 0: line += " fen " + mutate(oneOf(GOOD_FENS)); break;
            case 1: line += " fen"; break;
            case 2: line += " startpos moves"; break;
            case 3: line += " " + mutate("startpos"); break;
            case 4: line += " fen " + std::string(static_cast<size_t>(200 + pick(200)), "/8pK"[pick(4)]); break;
            case 5: line += " fen 8/8/8/8/8/8/8/8 w - - 0 1"; break;
            default: line += std::string(" fen ") + oneOf(GOOD_FENS); break;
        }
        if (chance(3)) return line;
        line += " moves";
        if (chance(2)) {
            // Legal moves with one odd one among them.
            EngineSetPosition(START_FEN);
            for (const std::string& m : model_->randomGame(rng_, pick(12))) line += " " + m;
            model_->replay();
            line = "position startpos moves" + line.substr(line.find(" moves") + 6);
        }
        int n = pick(8);
        for (int i = 0; i < n; ++i) line += " " + randomMoveText();
        return line;
    }

    std::string goLine() {
        std::string line = "go";
        switch (pick(10)) {
            case 0: break;
            case 1: line += " infinite"; break;
            case 2: line += " ponder" + (chance(2) ? std::string() : " wtime " + number() + " btime " + number()); break;
            case 3: line += " depth " + (chance(2) ? std::to_string(1 + pick(6)) : number()); break;
            case 4: line += " movetime " + (chance(2) ? std::to_string(pick(150)) : number()); break;
            case 5: line += " depth " + std::to_string(pick(4)) + " wtime " + number(); break;
            default: {
                static const char* const WORDS[] = {"wtime", "btime", "winc", "binc", "movestogo", "depth", "movetime",
                                                    "mate", "nodes", "searchmoves", "infinite", "ponder", "e2e4",
                                                    "wtime"};
                int n = 1 + pick(6);
                for (int i = 0; i < n; ++i) {
                    line += std::string(" ") + oneOf(WORDS);
                    if (chance(5)) break;  // a value missing at the end
                    line += " " + (chance(2) ? std::to_string(pick(2000)) : number());
                }
            }
        }
        return line;
    }

    std::string path() {
        static const char* const PATHS[] = {"/",         "/dev/null",         "/dev/zero", "/dev/stdin", "/proc/self/mem",
                                            "/tmp",      "/nonexistent/x.bin", ".",         "..",         "book.bin",
                                            "dir",       "fifo",              "cx13.bin",  "C:\\TBs",    "book.bin;dir",
                                            "dir,/,/dev", "book.bin.lrn",     "empty.bin"};
        switch (pick(4)) {
            case 0: return std::string(static_cast<size_t>(100 + pick(500)), "ab/;,"[pick(5)]);
            case 1: return dir_ + "/" + std::string(static_cast<size_t>(1 + pick(300)), 'n');
            default: return oneOf(PATHS);
        }
    }

    std::string setOption() {
        std::string name = oneOf(OPTION_NAMES);
        if (chance(8)) {
            // Malformed lines and unknown names.
            static const char* const BAD[] = {"setoption name", "setoption name Hash", "setoption Hash value 16",
                                              "setoption name Book file value x", "setoption name nosuch value 3",
                                              "setoption name  value", "setoption value name Hash",
                                              "setoption name HASH value 8"};
            return oneOf(BAD);
        }
        std::string value;
        if (name == "Book_file" || name == "NalimovPath") {
            value = path();
        } else if (name == "Hash") {
            // Small tables only: the largest (4 GB, cleared at once) would only measure memory.
            static const char* const HASH[] = {"4", "8", "16", "1", "0", "-5", "abc", "", "-99999999999", "12x", "32"};
            value = oneOf(HASH);
        } else if (name == "OwnBook" || name == "Ponder" || name == "Book_learning" || name == "Use_tablebases" ||
                   name == "UCI_LimitStrength" || name == "Clear_hash") {
            static const char* const CHECK[] = {"true", "false", "TRUE", "yes", "", "1", "tru"};
            value = oneOf(CHECK);
        } else {
            value = number();
        }
        if (chance(6)) {
            std::string lower = name;
            for (char& c : lower) c = static_cast<char>(std::tolower(c));
            name = lower;
        }
        return "setoption name " + name + " value " + value;
    }

    // Raw bytes, overlong lines: never a command as the host reads them.
    std::string rawLine() {
        for (;;) {
            std::string s;
            switch (pick(4)) {
                case 0: {
                    size_t n = static_cast<size_t>(1 + pick(300));
                    for (size_t i = 0; i < n; ++i) {
                        char c = static_cast<char>(pick(256));
                        if (c == '\n') c = '\x01';
                        s += c;
                    }
                    break;
                }
                case 1: s = std::string("go\0 depth 3", 11); break;
                case 2: {
                    // Overlong: every piece the host reads starts with '~'.
                    size_t n = static_cast<size_t>(4000 + pick(9000));
                    for (size_t i = 0; i < n; ++i) s += i % LINE_LIMIT == 0 ? '~' : "abc \xff\xfe\t"[pick(7)];
                    break;
                }
                default: s = "\xc3\x28 \xa0\xa1 \xe2\x28\xa1 \xf0\x90\x28\xbc"; break;
            }
            bool safe = true;
            for (const std::string& seen : hostLines(s)) {
                std::vector<std::string> t = tokensOf(seen);
                if (!t.empty() && isCommand(t[0])) safe = false;
            }
            if (safe) return s;
            s.insert(0, "#");
            safe = true;
            for (const std::string& seen : hostLines(s)) {
                std::vector<std::string> t = tokensOf(seen);
                if (!t.empty() && isCommand(t[0])) safe = false;
            }
            if (safe) return s;
        }
    }

    std::string smallHostile() {
        static const char* const LINES[] = {"",           "   ",         "debug",     "debug on",  "debug on off",
                                            "UCI",        "isready now", "quit now",  "stop now",  "ponderhit x",
                                            "go\twtime 10", "Go",        "position",  "setoption", "uci uci",
                                            "isready\r",  "\r",          "stop\r",    "ucinewgame x"};
        return oneOf(LINES);
    }

    std::mt19937_64 rng_;
    PositionModel* model_;
    std::string dir_;
};

// ---- one session -------------------------------------------------------------------------------------

struct GoRecord {
    std::string tag;
    bool known;
    std::set<std::string> legal;
    std::string line;
};

std::string escaped(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    if (out.size() > 300) out = out.substr(0, 300) + "...(" + std::to_string(s.size()) + " bytes)";
    return out;
}

bool isMoveText(const std::string& t) {
    if (t == "0000") return true;
    if (t.size() != 4 && t.size() != 5) return false;
    if (t[0] < 'a' || t[0] > 'h' || t[1] < '1' || t[1] > '8' || t[2] < 'a' || t[2] > 'h' || t[3] < '1' || t[3] > '8')
        return false;
    return t.size() == 4 || std::strchr("qrbn", t[4]) != nullptr;
}

// The work directory of a session: a book, a directory, a FIFO and an empty file to name.
void prepareDirectory(const std::string& dir) {
    std::filesystem::create_directories(dir + "/dir");
    mkfifo((dir + "/fifo").c_str(), 0644);
    std::ofstream(dir + "/empty.bin").close();
    // A small book: the start position and the position after e2e4, with sorted keys.
    struct Rec {
        uint64_t key;
        Move move;
        uint16_t weight;
    };
    std::vector<Rec> recs;
    auto add = [&](const char* fen, const char* a, const char* b) {
        EngineSetPosition(fen);
        for (const char* t : {a, b}) {
            int32_t from = (t[0] - 'a') + 16 * (t[1] - '1'), to = (t[2] - 'a') + 16 * (t[3] - '1');
            recs.push_back({gameNode.key, makeMoveCode(from, to), 500});
        }
    };
    add(START_FEN, "e2e4", "d2d4");
    add("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1", "e7e5", "c7c5");
    auto bytesOf = [](uint64_t key) {
        std::string b;
        for (int i = 0; i < 8; ++i) b += static_cast<char>(key >> (8 * i));
        return b;
    };
    std::sort(recs.begin(), recs.end(), [&](const Rec& x, const Rec& y) { return bytesOf(x.key) < bytesOf(y.key); });
    std::ofstream book(dir + "/book.bin", std::ios::binary);
    for (const Rec& r : recs) {
        book << bytesOf(r.key);
        book.put(static_cast<char>(r.move & 0xff)).put(static_cast<char>(r.move >> 8));
        book.put(static_cast<char>(r.weight & 0xff)).put(static_cast<char>(r.weight >> 8));
    }
    EngineSetPosition(START_FEN);
}

class Session {
public:
    Session(const Settings& settings, uint64_t seed) : s_(settings), seed_(seed) {}

    bool run(int blocks) {
        char pattern[] = "/tmp/uci_fuzz_XXXXXX";
        if (!mkdtemp(pattern)) return fail(0, "cannot make a work directory");
        dir_ = pattern;
        prepareDirectory(dir_);
        PositionModel model;
        Generator gen(seed_, &model, dir_);
        if (!program_.start(s_.merrow, dir_)) return fail(0, "cannot start " + s_.merrow);
        bool ok = true;
        for (int b = 1; b <= blocks && ok; ++b) ok = block(b, gen, model);
        if (ok) ok = finish(blocks);
        else program_.finish(2);
        std::filesystem::remove_all(dir_);
        return ok;
    }

private:
    bool block(int b, Generator& gen, PositionModel& model) {
        sent_.clear();
        std::mt19937_64 lengths(seed_ * 7919 + static_cast<uint64_t>(b));
        int n = 1 + static_cast<int>(lengths() % 12);
        for (int i = 0; i < n; ++i) {
            auto [line, pause] = gen.next();
            if (pause > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            if (!sendLine(line, model)) return fail(b, "the program stopped reading its input");
        }
        // The answers: "isready", then a stop for whatever still runs, and its "bestmove".
        if (!sendLine("isready", model)) return fail(b, "the program stopped reading its input");
        if (!program_.waitFor([&](const std::vector<std::string>& l) { return countExact(l, "readyok") >= readies_; },
                              10 * s_.slow))
            return fail(b, "no readyok for every isready (" + std::to_string(readies_) + " expected)");
        if (!sendLine("stop", model) || !sendLine("isready", model))
            return fail(b, "the program stopped reading its input");
        if (!program_.waitFor([&](const std::vector<std::string>& l) { return countExact(l, "readyok") >= readies_; },
                              10 * s_.slow))
            return fail(b, "no readyok after the stop");
        return checkAnswers(b, 5 * s_.slow);
    }

    // Every go answered once: a bestmove, or the refusal while a ponder or infinite search ran.
    bool checkAnswers(int b, double seconds) {
        std::vector<std::string> lines;
        size_t expected = 0;
        std::set<std::string> refused;
        auto settled = [&](const std::vector<std::string>& l) {
            refused.clear();
            size_t bestmoves = 0;
            for (const std::string& x : l) {
                static const std::string REFUSAL = "info string Error (search running): go ";
                if (x.compare(0, REFUSAL.size(), REFUSAL) == 0) refused.insert(tokensOf(x.substr(REFUSAL.size()))[0]);
                if (x.compare(0, 9, "bestmove ") == 0) ++bestmoves;
            }
            expected = gos_.size() - refused.size();
            return bestmoves >= expected;
        };
        if (!program_.waitFor(settled, seconds)) {
            return fail(b, "a go without its bestmove (" + std::to_string(gos_.size()) + " gos, " +
                               std::to_string(refused.size()) + " refused) within " + std::to_string(seconds) +
                               " s of the stop");
        }
        lines = program_.lines();
        std::vector<std::string> bestmoves;
        for (const std::string& x : lines)
            if (x.compare(0, 9, "bestmove ") == 0) bestmoves.push_back(x);
        if (bestmoves.size() != expected)
            return fail(b, "more bestmoves than gos: " + std::to_string(bestmoves.size()) + " for " +
                               std::to_string(expected));
        size_t k = 0;
        for (const GoRecord& go : gos_) {
            if (refused.count(go.tag)) continue;
            const std::vector<std::string> t = tokensOf(bestmoves[k++]);
            if (t.size() != 2 && !(t.size() == 4 && t[2] == "ponder" && isMoveText(t[3])))
                return fail(b, "malformed answer '" + escaped(bestmoves[k - 1]) + "'");
            const std::string& move = t[1];
            if (!isMoveText(move)) return fail(b, "malformed move in '" + bestmoves[k - 1] + "'");
            if (!go.known) continue;
            bool legal = go.legal.empty() ? move == "0000" : go.legal.count(move) > 0;
            if (!legal)
                return fail(b, "'" + bestmoves[k - 1] + "' answers '" + escaped(go.line) + "' in a position with " +
                                   std::to_string(go.legal.size()) + " legal moves");
        }
        return true;
    }

    bool finish(int blocks) {
        // A last look for stray answers, then the end of input: exit code 1.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (!checkAnswers(blocks, 1)) return false;
        int status = program_.finish(10 * s_.slow);
        std::string errors = program_.errors();
        if (errors.find("Sanitizer") != std::string::npos || errors.find("runtime error") != std::string::npos)
            return fail(blocks, "sanitizer report:\n" + errors.substr(0, 4000));
        if (status == -1) return fail(blocks, "the program did not end at the end of its input");
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
            return fail(blocks, "exit status " + std::to_string(status) + " (exit code 1 expected)");
        if (s_.verbose) {
            size_t known = 0, none = 0;
            for (const GoRecord& go : gos_) {
                known += go.known;
                none += go.known && go.legal.empty();
            }
            std::printf("seed %llu: %d blocks, %zu gos (%zu in known positions, %zu of them without a legal move), "
                        "%zu lines out\n",
                        static_cast<unsigned long long>(seed_), blocks, gos_.size(), known, none, program_.lines().size());
        }
        return true;
    }

    // Sends one line and follows what the host makes of it.
    bool sendLine(const std::string& line, PositionModel& model) {
        std::string raw = line;
        for (const std::string& seen : hostLines(line)) {
            std::vector<std::string> t = tokensOf(seen);
            if (t.empty()) continue;
            if (t[0] == "isready" && t.size() == 1) ++readies_;
            if (t[0] == "quit") continue;  // only "quit now" is ever sent: an error line
            if (t[0] == "position" && t.size() >= 2) model.apply(t);
            if (t[0] == "go" && seen == line) {
                // Each go carries a tag of its own right after the word, skipped by the host.
                std::string tag = "t" + std::to_string(gos_.size());
                raw = "go " + tag + line.substr(2);
                GoRecord go{tag, model.known(), {}, raw};
                if (go.known) go.legal = model.legalTexts();
                gos_.push_back(go);
            }
        }
        sent_.push_back(raw);
        if (program_.ended()) return false;
        return program_.send(raw + "\n");
    }

    static size_t countExact(const std::vector<std::string>& lines, const char* text) {
        size_t n = 0;
        for (const std::string& l : lines) n += l == text;
        return n;
    }

    bool fail(int b, const std::string& why) {
        std::printf("uci_fuzz: seed %llu FAILED at block %d: %s%s\n", static_cast<unsigned long long>(seed_), b,
                    why.c_str(), program_.ended() ? " (the program has ended)" : "");
        std::printf("  replay: uci_fuzz --merrow %s --seed %llu --blocks %d\n", s_.merrow.c_str(),
                    static_cast<unsigned long long>(seed_), b);
        std::printf("  the block's lines:\n");
        for (const std::string& l : sent_) std::printf("    > %s\n", escaped(l).c_str());
        std::vector<std::string> lines = program_.lines();
        std::printf("  the last lines out:\n");
        for (size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i)
            std::printf("    < %s\n", escaped(lines[i]).c_str());
        std::string errors = program_.errors();
        if (!errors.empty()) std::printf("  stderr:\n%s\n", errors.substr(0, 4000).c_str());
        std::fflush(stdout);
        return false;
    }

    const Settings& s_;
    uint64_t seed_;
    std::string dir_;
    Program program_;
    std::vector<GoRecord> gos_;
    std::vector<std::string> sent_;
    size_t readies_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--merrow") s.merrow = value();
        else if (a == "--seed") s.seed = std::strtoull(value().c_str(), nullptr, 10);
        else if (a == "--blocks") s.blocks = std::atoi(value().c_str());
        else if (a == "--seconds") s.seconds = std::atof(value().c_str());
        else if (a == "--slow") s.slow = std::atof(value().c_str());
        else if (a == "--verbose") s.verbose = true;
        else {
            std::fprintf(stderr, "unknown argument %s\n", a.c_str());
            return 2;
        }
    }
    if (s.merrow.empty() || s.blocks < 1 || s.slow <= 0) {
        std::fprintf(stderr, "usage: uci_fuzz --merrow PATH [--seed N] [--blocks N] [--seconds S] [--slow F] [--verbose]\n");
        return 2;
    }
    s.merrow = std::filesystem::absolute(s.merrow).string();
    signal(SIGPIPE, SIG_IGN);
    initEngineTables(0);

    const auto begin = Clock::now();
    uint64_t seed = s.seed;
    int sessions = 0;
    do {
        Session session(s, seed);
        if (!session.run(s.blocks)) return 1;
        ++sessions;
        ++seed;
    } while (s.seconds > 0 && std::chrono::duration<double>(Clock::now() - begin).count() < s.seconds);
    std::printf("uci_fuzz: %d session(s) from seed %llu passed (%d blocks each)\n", sessions,
                static_cast<unsigned long long>(s.seed), s.blocks);
    return 0;
}
