// tbgaviota [--every N] DIR [GAVIOTA_DIR]: compares the 3-man tables kqk, krk, kbk, knk and kpk
// found in DIR,
// answered through the engine's own probe (plain or compressed files, as registration finds
// them), with Gaviota's depth-to-mate tables (Debian's gaviotatb package, default
// /usr/share/gaviotatb/gtb4) probed by Gaviota's own library, on every legal position (or every
// N-th), both sides to move, each colour as the stronger side. Gaviota counts plies, the probe
// moves.
//
// The library (libgaviotatb-dev / libgaviotatb1) is loaded at run time, so this tool builds
// without it; tools/install-test-deps.sh installs it.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tablebases/tb.h"
#include "tools/lib/tbgen_internal.h"

namespace {

// Gaviota's interface, as its header gtb-probe.h declares it.
typedef char* (*TbInitFn)(int verbosity, int compressionScheme, const char** paths);
typedef int (*TbCacheInitFn)(size_t cacheMem, int wdlFraction);
typedef const char** (*TbPathsInitFn)();
typedef const char** (*TbPathsAddFn)(const char** ps, const char* newPath);
typedef unsigned (*TbAvailabilityFn)();
typedef int (*TbProbeHardFn)(unsigned stm, unsigned epsq, unsigned castles, const unsigned* wSq,
                             const unsigned* bSq, const unsigned char* wPc, const unsigned char* bPc,
                             unsigned* info, unsigned* plies);
constexpr int GTB_CP4 = 4;
constexpr unsigned GTB_NOSQUARE = 64, GTB_DRAW = 0, GTB_WMATE = 1, GTB_BMATE = 2;
// Gaviota's piece numbers: pawn 1 .. queen 5, king 6, 0 ends a list.
constexpr unsigned char gaviotaPiece[6] = {1, 2, 3, 4, 5, 6};

struct Gaviota {
    TbProbeHardFn probe = nullptr;

    bool open(const std::string& dir, std::string* error) {
        void* lib = dlopen("libgaviotatb.so.1", RTLD_NOW);
        if (!lib) lib = dlopen("libgaviotatb.so", RTLD_NOW);
        if (!lib) {
            *error = "cannot load libgaviotatb (tools/install-test-deps.sh installs it)";
            return false;
        }
        auto init = reinterpret_cast<TbInitFn>(dlsym(lib, "tb_init"));
        auto cacheInit = reinterpret_cast<TbCacheInitFn>(dlsym(lib, "tbcache_init"));
        auto pathsInit = reinterpret_cast<TbPathsInitFn>(dlsym(lib, "tbpaths_init"));
        auto pathsAdd = reinterpret_cast<TbPathsAddFn>(dlsym(lib, "tbpaths_add"));
        auto availability = reinterpret_cast<TbAvailabilityFn>(dlsym(lib, "tb_availability"));
        probe = reinterpret_cast<TbProbeHardFn>(dlsym(lib, "tb_probe_hard"));
        if (!init || !cacheInit || !pathsInit || !pathsAdd || !availability || !probe) {
            *error = "libgaviotatb lacks a function this tool uses";
            return false;
        }
        const char** paths = pathsAdd(pathsInit(), dir.c_str());
        init(0, GTB_CP4, paths);
        cacheInit(8u << 20, 96);
        // Bit 1: the 3-man tables are complete.
        if (!(availability() & 2)) {
            *error = dir + ": Gaviota's 3-man tables are not all there";
            return false;
        }
        return true;
    }

    // The value in plies from the side to move's view, VALUE_DRAW, or VALUE_ILLEGAL.
    int32_t value(const tbgen::Pos& p) const {
        unsigned wSq[8], bSq[8];
        unsigned char wPc[8], bPc[8];
        int nw = 0, nb = 0;
        for (int32_t i = 0; i < p.n; i++) {
            if (p.square[i] < 0) continue;
            if (p.colour[i] == tbgen::WHITE) {
                wSq[nw] = static_cast<unsigned>(p.square[i]);
                wPc[nw++] = gaviotaPiece[p.kind[i]];
            } else {
                bSq[nb] = static_cast<unsigned>(p.square[i]);
                bPc[nb++] = gaviotaPiece[p.kind[i]];
            }
        }
        wSq[nw] = bSq[nb] = GTB_NOSQUARE;
        wPc[nw] = bPc[nb] = 0;
        unsigned info = 0, plies = 0;
        if (!probe(static_cast<unsigned>(p.side), GTB_NOSQUARE, 0, wSq, bSq, wPc, bPc, &info, &plies))
            return tbgen::VALUE_ILLEGAL;
        if (info == GTB_DRAW) return tbgen::VALUE_DRAW;
        if (info != GTB_WMATE && info != GTB_BMATE) return tbgen::VALUE_ILLEGAL;
        bool moverWins = (info == GTB_WMATE) == (p.side == tbgen::WHITE);
        // Plies to mate: odd when the side to move mates, even when it is mated.
        if (moverWins != ((plies & 1) == 1)) return tbgen::VALUE_ILLEGAL;
        return static_cast<int32_t>(plies);
    }
};

// The probe's answer as plies; VALUE_ILLEGAL for no answer.
int32_t ourValue(const tbgen::Pos& p) {
    uint8_t board[64];
    tbgen::boardOf(p, board);
    int32_t score = 0;
    if (!HostProbeTablebase(board, p.side == tbgen::WHITE ? 1 : -1, 0, &score)) return tbgen::VALUE_ILLEGAL;
    if (score > 0) return 2 * score - 1;
    if (score < 0) return 2 * (-score - 1);
    return tbgen::VALUE_DRAW;
}

std::string describe(int32_t v) {
    if (v == tbgen::VALUE_DRAW) return "draw";
    if (v == tbgen::VALUE_ILLEGAL) return "no answer";
    if (tbgen::isWin(v)) return "mate in " + std::to_string(tbgen::movesOf(v));
    return v == 0 ? "checkmated" : "mated in " + std::to_string(v / 2);
}

}  // namespace

int main(int argc, char** argv) {
    int64_t every = 1;
    std::vector<std::string> args;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if (a == "--every" && i + 1 < argc) every = std::max<int64_t>(1, std::atoll(argv[++i]));
        else args.push_back(a);
    }
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr, "usage: tbgaviota [--every N] DIR [GAVIOTA_DIR]\n");
        return 2;
    }
    std::string dir = args[0];
    std::string gaviotaDir = args.size() > 1 ? args[1] : "/usr/share/gaviotatb/gtb4";
    Gaviota gaviota;
    std::string error;
    if (!gaviota.open(gaviotaDir, &error)) {
        std::fprintf(stderr, "tbgaviota: %s\n", error.c_str());
        return 2;
    }
    if (tbInit(dir.c_str()) < 3) {
        std::fprintf(stderr, "tbgaviota: no tables registered from %s\n", dir.c_str());
        return 1;
    }
    static std::vector<uint8_t> cache(8u << 20);
    tbSetCache(cache.data(), static_cast<uint32_t>(cache.size()));
    int64_t compared = 0, differing = 0, seen = 0;
    for (const char* name : {"kqk", "krk", "kbk", "knk", "kpk"}) {
        tbgen::Layout l;
        if (!tbgen::makeLayout(tbgen::findRow(name), &l)) return 1;
        int64_t tableCompared = 0, tableDiffering = 0;
        tbgen::Pos p = tbgen::layoutPos(l);
        for (int32_t a = 0; a < 64; a++)
            for (int32_t b = 0; b < 64; b++)
                for (int32_t c = 0; c < 64; c++)
                    for (int32_t side = 0; side < 2; side++)
                        for (int32_t exchanged = 0; exchanged < 2; exchanged++) {
                            p.square[0] = static_cast<int8_t>(a);
                            p.square[1] = static_cast<int8_t>(b);
                            p.square[2] = static_cast<int8_t>(c);
                            p.side = side;
                            tbgen::Pos q = exchanged ? tbgen::colourExchanged(p) : p;
                            if (!tbgen::isLegal(q) || seen++ % every) continue;
                            int32_t theirs = gaviota.value(q);
                            int32_t ours = ourValue(q);
                            // The files have no code for a checkmated side to move.
                            int32_t expected = theirs == 0 ? tbgen::VALUE_ILLEGAL : theirs;
                            tableCompared++;
                            if (ours == expected && theirs != tbgen::VALUE_ILLEGAL) continue;
                            if (tableDiffering++ < 10)
                                std::printf("%s %s: ours %s, Gaviota %s\n", name, tbgen::fenOf(q).c_str(),
                                            describe(ours).c_str(), describe(theirs).c_str());
                        }
        std::printf("%s: %lld positions, %lld differ\n", name, static_cast<long long>(tableCompared),
                    static_cast<long long>(tableDiffering));
        compared += tableCompared;
        differing += tableDiffering;
    }
    std::printf("%lld positions compared, %lld differ\n", static_cast<long long>(compared),
                static_cast<long long>(differing));
    return differing == 0 && compared > 0 ? 0 : 1;
}
