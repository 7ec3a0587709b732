// Making tables in order: the smaller tables a table's captures and promotions lead to come
// first (made here or read from the output directory), then the table is solved and written in
// the catalogue's numbering through its index functions.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

#include "tools/lib/tbgen_solver.h"
#include "tools/lib/tbindex_check.h"

namespace tbgen {

namespace {

// The seven kppkp positions with black to move that are mated in 128 moves, one more than the
// 8-bit entries hold; the probe answers them without reading the file.
const int64_t kppkpMatedIn128[7] = {56802428, 56811076, 56849992, 56858640, 59592489, 67775659, 71071628};

// True only for the table id checked here, black to move (side 1), and an index among the seven
// listed above; the probe's file holds 127 at these indexes.
bool isKppkpLongLoss(int32_t id, int32_t side, int64_t index) {
    if (id != 36 || side != 1) return false;
    for (int64_t i : kppkpMatedIn128)
        if (i == index) return true;
    return false;
}

// Fills the piece list of one colour: the n-th man of kind k goes to squares[3 * k + n] (kinds 0
// to 4, so slots 0 to 14), and the king goes to slot 15. Captured men and the other colour are
// skipped, and unused slots stay zero from the memset. For example, two white rooks fill
// squares[9] and squares[10].
void fillList(const Pos& p, int32_t colour, TbPieceList* list) {
    std::memset(list, 0, sizeof *list);
    int32_t used[5] = {};
    for (int32_t i = 0; i < p.n; i++) {
        if (p.square[i] < 0 || p.colour[i] != colour) continue;
        if (p.kind[i] == KING) list->squares[15] = p.square[i];
        else list->squares[3 * p.kind[i] + used[p.kind[i]]++] = p.square[i];
    }
}

// The table side and index of a position of table `id` as the probe computes them.
int64_t catalogueIndex(int32_t id, const Pos& p, bool exchanged, int32_t* tableSide) {
    TbPieceList white, black;
    fillList(p, WHITE, &white);
    fillList(p, BLACK, &black);
    int32_t ep = epSquareOf(p);
    // A position that is not an en-passant node passes TB_NO_EP to the index functions.
    if (ep < 0) ep = TB_NO_EP;
    // Unexchanged, white's men are the table's first side and the side to move is the table side.
    // Exchanged, black's list goes first, the side is flipped and the last argument is 1.
    if (!exchanged) {
        *tableSide = p.side;
        return tbIndexFunctions[id][p.side](&white, &black, ep, 0);
    }
    *tableSide = p.side ^ 1;
    return tbIndexFunctions[id][p.side ^ 1](&black, &white, ep, 1);
}

// An empty dir means the current directory, and a slash is added when missing. Side 0 gets ".nbw"
// and side 1 gets ".nbb", so dir "out" and side 1 give "out/" + name + ".nbb".
std::string fileName(const std::string& dir, const TableRow* row, int32_t side) {
    std::string d = dir.empty() ? "." : dir;
    if (d.back() != '/') d += '/';
    return d + row->name + (side == 0 ? ".nbw" : ".nbb");
}

// Entries are one byte each, or two in a TB_16BIT table.
int64_t bytesOf(const TableRow* row, int32_t side) {
    return row->length[side] * ((row->flags & TB_16BIT) ? 2 : 1);
}

// A table read from its files (8-bit entries), mapped into memory.
class FileTable : public Table {
public:
    // The maps stay null until open() succeeds for a side. The destructor unmaps whatever was
    // mapped, including a first side when the second side failed.
    FileTable(const Layout& l) : Table(l.row), layout(l) {}
    ~FileTable() override {
        for (int32_t side = 0; side < 2; side++)
            if (map[side]) munmap(map[side], static_cast<size_t>(mapped[side]));
    }
    Layout layout;
    void* map[2] = {nullptr, nullptr};
    int64_t mapped[2] = {0, 0};

    bool open(const std::string& dir, std::string* error) {
        // A symmetric table has only the white-to-move file; lookup answers both sides from it.
        int32_t sides = (row->flags & TB_SYMMETRIC) ? 1 : 2;
        for (int32_t side = 0; side < sides; side++) {
            std::string name = fileName(dir, row, side);
            int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                *error = name + ": cannot open";
                return false;
            }
            struct stat st;
            // A file whose size differs from the catalogue length is refused, so a partial or
            // foreign file is never mapped.
            if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != bytesOf(row, side)) {
                close(fd);
                *error = name + ": not a table file of the catalogue's length";
                return false;
            }
            // A zero-length file maps nothing and leaves a null map, which lookup treats as
            // VALUE_ILLEGAL. The descriptor is closed right after mmap, and the mapping outlives
            // it.
            void* m = st.st_size ? mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0) : nullptr;
            close(fd);
            if (m == MAP_FAILED) {
                *error = name + ": cannot map";
                return false;
            }
            map[side] = m;
            mapped[side] = st.st_size;
        }
        return true;
    }

    int32_t lookup(const Pos& pos) const override {
        // A position whose material key is not the table's own orientation must be the
        // colour-exchanged one; the callers check legality and material first.
        bool exchanged = materialKey(pos) != key_[0];
        int32_t side;
        int64_t index = catalogueIndex(row->id, pos, exchanged, &side);
        int32_t fileSide = (row->flags & TB_SYMMETRIC) ? 0 : side;
        if (index < 0 || index >= row->length[fileSide] || !map[fileSide]) return VALUE_ILLEGAL;
        int8_t c = static_cast<const int8_t*>(map[fileSide])[index];
        // 127 is the only ambiguous code. A listed long loss returns 2 * 128 = 256, which is even,
        // so it means mated in 128 moves. Otherwise a checkmated side to move returns 0, and
        // anything else is unused.
        if (c != 127) return decode8(c);
        if (isKppkpLongLoss(row->id, side, index)) return 2 * 128;
        // 127 is also what a checkmated side to move reads.
        if (inCheck(pos, pos.side) && children(pos).empty()) return 0;
        return VALUE_ILLEGAL;
    }
};

// Makes the same name, type and size checks as FileTable::open without opening the files, so a
// dependency is reused only when open should accept it.
bool filesPresent(const std::string& dir, const TableRow* row) {
    int32_t sides = (row->flags & TB_SYMMETRIC) ? 1 : 2;
    for (int32_t side = 0; side < sides; side++) {
        struct stat st;
        if (stat(fileName(dir, row, side).c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
            st.st_size != bytesOf(row, side))
            return false;
    }
    return true;
}

// Writes to name + ".tmp" and renames it only after every byte is written and the close succeeds.
// A failed run therefore never leaves a short file under the real name, and the temporary file is
// removed on every failure.
bool writeFile(const std::string& name, const void* data, size_t size, std::string* error) {
    std::string tmp = name + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = tmp + ": cannot create";
        return false;
    }
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    // write may store fewer bytes than asked, so the loop resumes from where it stopped; 0 or -1
    // is a failure.
    while (left) {
        ssize_t w = ::write(fd, p, left);
        if (w <= 0) {
            close(fd);
            unlink(tmp.c_str());
            *error = tmp + ": write failed";
            return false;
        }
        p += w;
        left -= static_cast<size_t>(w);
    }
    if (close(fd) != 0 || rename(tmp.c_str(), name.c_str()) != 0) {
        unlink(tmp.c_str());
        *error = name + ": cannot write";
        return false;
    }
    return true;
}

// The materials after one capture, one promotion, or a promotion that captures.
std::vector<std::string> successorsOf(const Layout& l) {
    // The set drops materials reached in several ways and gives the names in sorted order.
    std::set<std::string> names;
    auto add = [&](int32_t counts[2][5]) {
        bool none = true;
        for (int c = 0; c < 2; c++)
            for (int k = 0; k < 5; k++)
                if (counts[c][k]) none = false;
        // Material with kings only has no table; its positions are draws.
        if (none) return;  // kings only: a draw
        std::string name = nameOfCounts(counts);
        // Counts not listed in the catalogue are looked up with the colours exchanged.
        if (!findRow(name)) {
            int32_t swapped[2][5];
            exchangedCounts(counts, swapped);
            name = nameOfCounts(swapped);
        }
        names.insert(name);
    };
    // Each kind of colour c that is present loses one man, which covers every capture of a man of
    // c. Each promotion of a pawn of c to knight through queen follows, alone and together with
    // the loss of one enemy non-pawn man. With one white pawn against one black rook, that gives 2
    // + 4 + 4 = 10 candidate materials before names are merged.
    for (int c = 0; c < 2; c++) {
        for (int k = 0; k < 5; k++) {
            if (!l.counts[c][k]) continue;
            int32_t t[2][5];
            std::memcpy(t, l.counts, sizeof t);
            t[c][k]--;
            add(t);
        }
        if (!l.counts[c][PAWN]) continue;
        for (int promo = KNIGHT; promo <= QUEEN; promo++) {
            int32_t t[2][5];
            std::memcpy(t, l.counts, sizeof t);
            t[c][PAWN]--;
            t[c][promo]++;
            add(t);
            for (int k = KNIGHT; k <= QUEEN; k++) {
                if (!l.counts[c ^ 1][k]) continue;
                int32_t u[2][5];
                std::memcpy(u, t, sizeof u);
                u[c ^ 1][k]--;
                add(u);
            }
        }
    }
    return std::vector<std::string>(names.begin(), names.end());
}

}  // namespace

// An unknown name, or one whose layout cannot be made, gives an empty list.
std::vector<std::string> successorTables(const std::string& name) {
    const TableRow* row = findRow(name);
    Layout l;
    if (!row || !makeLayout(row, &l)) return {};
    return successorsOf(l);
}

// tables owns every loaded table by catalogue id. byMaterial holds non-owning pointers under both
// colour keys, so positions of either orientation reach the same table.
struct Generator::Impl {
    Options options;
    int32_t threads;
    std::map<int32_t, std::unique_ptr<Table>> tables;  // by id
    std::map<uint32_t, const Table*> byMaterial;      // both colour orientations
    std::vector<std::string> made;

    // Replacing a table under an existing id destroys the old one. Both material keys are
    // overwritten first with the new pointer, so no key is left pointing at the destroyed table.
    void add(std::unique_ptr<Table> t, const Layout& l) {
        int32_t swapped[2][5];
        exchangedCounts(l.counts, swapped);
        byMaterial[materialKeyOf(l.counts)] = t.get();
        byMaterial[materialKeyOf(swapped)] = t.get();
        tables[l.row->id] = std::move(t);
    }

    // The value of a legal position (kings only: a draw), VALUE_ILLEGAL without its table.
    int32_t lookup(const Pos& pos) const {
        uint32_t key = materialKey(pos);
        // Key 0 means no men besides the kings.
        if (key == 0) return VALUE_DRAW;
        auto it = byMaterial.find(key);
        if (it == byMaterial.end()) return VALUE_ILLEGAL;
        return it->second->lookup(pos);
    }

    bool write(const Layout& l, const SolvedTable& t, TableStats* stats, std::string* error);
    bool make(const TableRow* row, std::vector<TableStats>* stats, std::string* error,
              std::set<int32_t>* inProgress);
};

// Writes the table's files: every node's value at its catalogue index. Several nodes may share
// an index (images under the board's symmetries, like men exchanged); they must agree.
bool Generator::Impl::write(const Layout& l, const SolvedTable& t, TableStats* stats, std::string* error) {
    const TableRow* row = l.row;
    // A symmetric table writes one file that takes the nodes of both sides to move.
    bool symmetric = (row->flags & TB_SYMMETRIC) != 0;
    bool wide = (row->flags & TB_16BIT) != 0;
    std::mutex failMutex;
    std::string failure;
    std::atomic<bool> failed{false};
    auto fail = [&](const std::string& why) {
        std::lock_guard<std::mutex> lock(failMutex);
        if (!failed.exchange(true)) failure = why;
    };
    for (int32_t fileSide = 0; fileSide < (symmetric ? 1 : 2); fileSide++) {
        int64_t length = row->length[fileSide];
        // 0xffff marks an index no node has written yet; the staged codes are 8-bit or 16-bit
        // entries.
        std::vector<uint16_t> staged(static_cast<size_t>(length), 0xffff);  // 0xffff: not written
        std::mutex overflowMutex;
        // A symmetric table answers both sides from the white-to-move file.
        for (int32_t side = 0; side < 2; side++) {
            if (side != fileSide && !symmetric) continue;
            const std::vector<uint16_t>& val = t.nodes[side];
            // Nodes are split into chunks of 16384; a failure seen by any worker stops the rest at
            // their next node.
            parallelChunks(threads, val.size(), 1 << 14, [&](uint64_t b, uint64_t e) {
                Pos p;
                for (uint64_t node = b; node < e && !failed.load(std::memory_order_relaxed); node++) {
                    if (val[node] == NODE_ILLEGAL) continue;
                    posOfNode(l, side, node, &p);
                    int32_t tableSide;
                    // posOfNode gives white as the table's first side, so the position is indexed
                    // unexchanged.
                    int64_t index = catalogueIndex(row->id, p, false, &tableSide);
                    if (index < 0 || index >= length) {
                        fail(std::string(row->name) + ": " + fenOf(p) + " has index " + std::to_string(index) +
                             ", at or past the table length " + std::to_string(length));
                        return;
                    }
                    int32_t v = valueOfNode(val[node]);
                    bool fits;
                    uint16_t code = wide ? encode16(v, &fits) : static_cast<uint8_t>(encode8(v, &fits));
                    // Overflows are recorded once per side and index, and only for the side the
                    // file belongs to. The list is searched under its own mutex.
                    if (!fits && side == fileSide) {
                        std::lock_guard<std::mutex> lock(overflowMutex);
                        bool seen = false;
                        for (const auto& o : stats->overflows) seen = seen || (o.side == side && o.index == index);
                        if (!seen) stats->overflows.push_back({side, index, v});
                    }
                    uint16_t expected = 0xffff;
                    // The first node to reach an index stores its code. A later node with the same
                    // code is accepted, and a different code fails the table.
                    std::atomic_ref<uint16_t> slot(staged[static_cast<size_t>(index)]);
                    if (!slot.compare_exchange_strong(expected, code, std::memory_order_relaxed) && expected != code) {
                        fail(std::string(row->name) + ": index " + std::to_string(index) + " of side " +
                             std::to_string(fileSide) + " gets two values (" + fenOf(p) + ")");
                        return;
                    }
                }
            });
            if (failed) {
                *error = failure;
                return false;
            }
        }
        std::vector<uint8_t> bytes(static_cast<size_t>(length) * (wide ? 2 : 1));
        for (int64_t i = 0; i < length; i++) {
            uint16_t c = staged[static_cast<size_t>(i)];
            if (wide) {
                // Indexes no node reached get the unused code. 16-bit entries are stored low byte
                // first, so 0x7ffe becomes the bytes fe 7f.
                if (c == 0xffff) c = 0x7fff;
                bytes[2 * i] = static_cast<uint8_t>(c & 0xff);
                bytes[2 * i + 1] = static_cast<uint8_t>(c >> 8);
            } else {
                bytes[i] = c == 0xffff ? 127 : static_cast<uint8_t>(c);
            }
        }
        if (!writeFile(fileName(options.dir, row, fileSide), bytes.data(), bytes.size(), error)) return false;
    }
    return true;
}

bool Generator::Impl::make(const TableRow* row, std::vector<TableStats>* stats, std::string* error,
                           std::set<int32_t>* inProgress) {
    Layout l;
    if (!makeLayout(row, &l)) {
        *error = std::string(row->name) + ": the generator makes tables of up to " + std::to_string(MAX_MEN) + " men";
        return false;
    }
    // The table stays in inProgress while its dependencies are made, so a dependency that leads
    // back to it is reported rather than recursed into.
    inProgress->insert(row->id);
    for (const std::string& name : successorsOf(l)) {
        const TableRow* dep = findRow(name);
        if (!dep) {
            *error = name + ": not in the catalogue";
            return false;
        }
        if (tables.count(dep->id)) continue;
        if (inProgress->count(dep->id)) {
            *error = name + ": tables depend on each other";
            return false;
        }
        Layout dl;
        if (!makeLayout(dep, &dl)) {
            *error = name + ": cannot be made here";
            return false;
        }
        // A dependency is read from the directory only when its files have the catalogue size;
        // otherwise it is made first, depth first.
        if (options.reuseFiles && filesPresent(options.dir, dep)) {
            auto ft = std::make_unique<FileTable>(dl);
            if (!ft->open(options.dir, error)) return false;
            if (options.progress) std::fprintf(stderr, "tbgen: %s read from %s\n", dep->name, options.dir.c_str());
            add(std::move(ft), dl);
            continue;
        }
        if (!make(dep, stats, error, inProgress)) return false;
    }
    TableStats st;
    SolveSettings settings;
    settings.threads = threads;
    settings.progress = options.progress;
    if (options.progress) std::fprintf(stderr, "tbgen: %s ...\n", row->name);
    // The solver answers captures and promotions through this generator's loaded tables, so every
    // successor must be in byMaterial before solveTable.
    auto lookup = [this](const Pos& p) { return this->lookup(p); };
    std::unique_ptr<SolvedTable> solved = solveTable(l, lookup, settings, &st, error);
    if (!solved) return false;
    if (options.writeFiles) {
        auto t0 = std::chrono::steady_clock::now();
        if (!write(l, *solved, &st, error)) return false;
        // The write time counts in the table's reported seconds.
        st.seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    if (options.progress)
        std::fprintf(stderr, "tbgen: %s done in %.2f s (longest: white %d, black %d moves)\n", row->name,
                     st.seconds, std::max(st.longestWin[0], st.longestLoss[0]),
                     std::max(st.longestWin[1], st.longestLoss[1]));
    for (const auto& o : st.overflows) {
        // A win is reported as movesOf(value) and a loss as value / 2. A mated in 128 moves gives
        // value 256, hence 128.
        std::fprintf(stderr, "tbgen: %s%s index %lld: %s in %d moves, beyond the 8-bit entries%s\n", row->name,
                     o.side ? ".nbb" : ".nbw", static_cast<long long>(o.index), isWin(o.value) ? "mates" : "mated",
                     isWin(o.value) ? movesOf(o.value) : o.value / 2,
                     isKppkpLongLoss(row->id, o.side, o.index) ? " (answered by the probe itself)" : "");
    }
    stats->push_back(st);
    made.push_back(row->name);
    // The node count covers both sides to move. With the default keepNodes of 2^26 = 67,108,864, a
    // table of 40 million nodes per side (80 million) is answered from its written files instead.
    int64_t nodes = static_cast<int64_t>(l.size[0] + l.size[1]);
    if (!options.writeFiles || nodes < options.keepNodes) {
        add(std::move(solved), l);
    } else {
        solved.reset();
        auto ft = std::make_unique<FileTable>(l);
        if (!ft->open(options.dir, error)) return false;
        add(std::move(ft), l);
    }
    // On failure the id stays in the set, which lasts only for one Generator::make call.
    inProgress->erase(row->id);
    return true;
}

// threadCount turns the requested count (0 meaning the machine's processors) into the count used
// everywhere. tbBuildSquareTables runs here, before any table is made or read.
Generator::Generator(const Options& options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    impl_->threads = threadCount(options.threads);
    tbBuildSquareTables();
}

Generator::~Generator() = default;

bool Generator::make(const std::string& name, std::string* error) {
    const TableRow* row = findRow(name);
    if (!row) {
        *error = name + ": no such table";
        return false;
    }
    // A table asked for by name is made unless this generator made it already; one read from
    // the directory as a dependency is made again and replaced when done.
    for (const std::string& m : impl_->made)
        if (m == name) return true;
    std::set<int32_t> inProgress;
    return impl_->make(row, &stats_, error, &inProgress);
}

// Null for an unknown name, or for a table this generator has neither made nor read.
const Table* Generator::table(const std::string& name) const {
    const TableRow* row = findRow(name);
    if (!row) return nullptr;
    auto it = impl_->tables.find(row->id);
    return it == impl_->tables.end() ? nullptr : it->second.get();
}

// Legality is checked before material, so an illegal position never reaches a table's lookup.
int32_t Generator::value(const Pos& pos) const {
    if (!isLegal(pos)) return VALUE_ILLEGAL;
    return impl_->lookup(pos);
}

// Keys for both orientations, so value() accepts the table's material with either colour as the
// first side.
Table::Table(const TableRow* r) : row(r) {
    Layout l;
    makeLayout(r, &l);
    int32_t swapped[2][5];
    exchangedCounts(l.counts, swapped);
    key_[0] = materialKeyOf(l.counts);
    key_[1] = materialKeyOf(swapped);
}

int32_t Table::value(const Pos& pos) const {
    uint32_t key = materialKey(pos);
    if ((key != key_[0] && key != key_[1]) || !isLegal(pos)) return VALUE_ILLEGAL;
    return lookup(pos);
}

// A copy, in the order the tables finished.
std::vector<std::string> Generator::made() const { return impl_->made; }

}  // namespace tbgen
