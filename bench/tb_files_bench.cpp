// Generated table files end to end: the generator's time per table, the packed size per entry,
// and probes per second through HostProbeTablebase from plain and from compressed files, with a
// cold block cache (just registered) and a warm one (the same positions again).
//
//   tb_files_bench [-j THREADS] [-o DIR] [TABLE...]   (default: all 3-man tables, kqkr, kbnk,
//                                                      kbbk and krkp, made in a temporary DIR)
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tablebases/tb.h"
#include "tools/lib/tbgen_internal.h"
#include "tools/lib/tbpack.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Arguments for one HostProbeTablebase call: the board filled by tbgen::boardOf, side as 1 when
// white is to move and -1 otherwise, and ep, which positionsOf always sets to 0.
struct Probe {
    uint8_t board[64];
    int32_t side;
    int32_t ep;
};

// Random legal positions of a table (either colour first), as the engine hands them over.
std::vector<Probe> positionsOf(const std::string& name, int32_t count, std::mt19937_64& rng) {
    tbgen::Layout l;
    tbgen::makeLayout(tbgen::findRow(name), &l);
    std::vector<Probe> out;
    // Rejection sampling: every piece gets a uniform square from 0 to 63, the side is random, and
    // half the draws are colour-exchanged; draws that are not legal are dropped and the loop runs
    // again until count positions are kept.
    while (static_cast<int32_t>(out.size()) < count) {
        tbgen::Pos p = tbgen::layoutPos(l);
        for (int32_t i = 0; i < l.n; i++) p.square[i] = static_cast<int8_t>(rng() % 64);
        p.side = static_cast<int32_t>(rng() % 2);
        if (rng() % 2) p = tbgen::colourExchanged(p);
        if (!tbgen::isLegal(p)) continue;
        Probe q;
        tbgen::boardOf(p, q.board);
        q.side = p.side == tbgen::WHITE ? 1 : -1;
        q.ep = 0;
        out.push_back(q);
    }
    return out;
}

// Probes per second over the positions: once with the cache just set up (cold: blocks read and
// decoded as they are met), then ten passes more (warm).
void probeRate(const char* label, const std::string& dir, const std::vector<Probe>& positions) {
    // A return value below 3 is reported as no tables registered, and that directory is then
    // skipped.
    if (tbInit(dir.c_str()) < 3) {
        std::printf("%-10s no tables registered from %s\n", label, dir.c_str());
        return;
    }
    // The 32 MB buffer is allocated on the first call and reused by every later one; tbSetCache is
    // given it again after each tbInit.
    static std::vector<uint8_t> cache(32u << 20);
    tbSetCache(cache.data(), static_cast<uint32_t>(cache.size()));
    double rates[2];
    int64_t answered = 0;
    // Pass 0 runs once over a fresh cache (cold) and pass 1 ten times (warm); with 20,000
    // positions, 0.5 s for the cold pass gives 40,000 probes/s.
    for (int32_t pass = 0; pass < 2; pass++) {
        int32_t repeats = pass ? 10 : 1;
        auto t0 = Clock::now();
        for (int32_t r = 0; r < repeats; r++) {
            for (const Probe& q : positions) {
                int32_t score = 0;
                answered += HostProbeTablebase(q.board, q.side, q.ep, &score);
            }
        }
        rates[pass] = repeats * positions.size() / secondsSince(t0);
    }
    // answered is summed over all 11 passes, so dividing by 11 gives the count for a single pass.
    std::printf("  %-12s %10.0f probes/s cold %10.0f probes/s warm  (%lld of %zu answered)\n", label, rates[0],
                rates[1], static_cast<long long>(answered / 11), positions.size());
}

// The size comes from seeking to the end; the result is false when the file cannot be opened or
// fewer bytes are read, and an empty file reads as true with no data.
bool readFile(const std::string& name, std::vector<uint8_t>* data) {
    FILE* f = std::fopen(name.c_str(), "rb");
    if (!f) return false;
    std::fseek(f, 0, SEEK_END);
    data->resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    bool ok = std::fread(data->data(), 1, data->size(), f) == data->size();
    std::fclose(f);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    tbgen::Options options;
    options.progress = false;
    std::vector<std::string> tables;
    std::string dir;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // -j and -o consume the next argument only when one follows; any other argument, including
        // a trailing -j or -o, is taken as a table name.
        if (a == "-j" && i + 1 < argc) options.threads = std::atoi(argv[++i]);
        else if (a == "-o" && i + 1 < argc) dir = argv[++i];
        else tables.push_back(a);
    }
    if (tables.empty()) tables = {"kqk", "krk", "kbk", "knk", "kpk", "kqkr", "kbnk", "kbbk", "krkp"};
    bool temporary = dir.empty();
    // mkdtemp replaces the X characters in pattern in place, so dir holds the created directory's
    // name.
    if (temporary) {
        char pattern[] = "/tmp/tb_files_bench.XXXXXX";
        if (!mkdtemp(pattern)) return 1;
        dir = pattern;
    }
    std::string packedDir = dir + "/packed";
    // The result of mkdir is ignored, so a packed directory that already exists is used as it is.
    mkdir(packedDir.c_str(), 0755);
    options.dir = dir;
    options.reuseFiles = false;

    std::printf("generator (%d threads):\n", tbgen::threadCount(options.threads));
    tbgen::Generator generator(options);
    for (const std::string& t : tables) {
        std::string error;
        if (!generator.make(t, &error)) {
            std::fprintf(stderr, "tb_files_bench: %s\n", error.c_str());
            return 1;
        }
    }
    for (const tbgen::TableStats& s : generator.stats()) {
        tbgen::Layout l;
        tbgen::makeLayout(tbgen::findRow(s.name), &l);
        // Node count is the sum of both sides' sizes in the layout; for example, 2,000,000 nodes
        // in 0.5 s prints 4.0 M nodes/s.
        double nodes = static_cast<double>(l.size[0] + l.size[1]);
        std::printf("  %-6s %8.3f s  %6.1f M nodes/s  %3d plies\n", s.name.c_str(), s.seconds,
                    nodes / s.seconds / 1e6, s.levels);
    }

    std::printf("packing:\n");
    uint64_t totalIn = 0, totalOut = 0;
    for (const std::string& name : generator.made()) {
        const tbgen::TableRow* row = tbgen::findRow(name);
        // A table flagged TB_SYMMETRIC has only its .nbw file; the others also have .nbb.
        for (int32_t side = 0; side < ((row->flags & TB_SYMMETRIC) ? 1 : 2); side++) {
            std::string file = name + (side ? ".nbb" : ".nbw");
            std::vector<uint8_t> data, packed;
            // A file that cannot be read is skipped and adds nothing to the totals.
            if (!readFile(dir + "/" + file, &data)) continue;
            tbpack::Options po;
            po.threads = tbgen::threadCount(options.threads);
            std::string error;
            auto t0 = Clock::now();
            if (!tbpack::pack(data.data(), data.size(), po, &packed, &error)) {
                std::printf("  %-10s cannot pack: %s\n", file.c_str(), error.c_str());
                continue;
            }
            // Only tbpack::pack is timed; writing the .emd file afterwards is not.
            double s = secondsSince(t0);
            FILE* f = std::fopen((packedDir + "/" + file + ".emd").c_str(), "wb");
            if (f) {
                std::fwrite(packed.data(), 1, packed.size(), f);
                std::fclose(f);
            }
            totalIn += data.size();
            totalOut += packed.size();
            // Each byte of the plain file counts as one entry, so 1,000,000 entries packed into
            // 250,000 bytes prints 0.2500 bytes/entry.
            std::printf("  %-10s %10zu entries  %8zu bytes packed  %.4f bytes/entry  %.2f s\n", file.c_str(),
                        data.size(), packed.size(), static_cast<double>(packed.size()) / data.size(), s);
        }
    }
    // The overall figure weighs each file by its size and is skipped when nothing was read.
    if (totalIn) std::printf("  all        %.4f bytes/entry\n", static_cast<double>(totalOut) / totalIn);

    std::printf("probes (HostProbeTablebase):\n");
    // The fixed seed gives the same positions on every run; since one generator is shared, each
    // table's positions also depend on the tables drawn before it.
    std::mt19937_64 rng(5);
    for (const std::string& name : tables) {
        std::vector<Probe> positions = positionsOf(name, 20000, rng);
        // The same positions are probed from the plain files and then from the packed ones; each
        // probeRate call registers its directory again with tbInit.
        probeRate((name + " plain").c_str(), dir, positions);
        probeRate((name + " packed").c_str(), packedDir, positions);
    }
    tbInit(nullptr);
    tbSetCache(nullptr, 0);
    if (temporary) {
        // The path is wrapped in single quotes for the shell; a nonzero exit status makes the
        // program return 1.
        std::string cmd = "rm -rf '" + dir + "'";
        if (std::system(cmd.c_str()) != 0) return 1;
    }
    return 0;
}
