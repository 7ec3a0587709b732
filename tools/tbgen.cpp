// tbgen [-o DIR] [-j THREADS] [--quiet] [--all3] [--all4] NAME...: makes depth-to-mate table
// files (NAME.nbw, and NAME.nbb unless the table is symmetric) in DIR, the current directory by
// default, first making the smaller tables they need or reading them from DIR.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/lib/tbgen.h"

// Makes the directory and its parents when missing.
static bool makeDirectory(const std::string& dir) {
    // Walks the path and calls mkdir on each prefix that ends before a '/' and on the whole path,
    // so "out/a/b" makes "out", "out/a" and then "out/a/b". Starting at 1 skips the leading '/' of
    // an absolute path. EEXIST is ignored, so parents that already exist pass.
    for (size_t i = 1; i <= dir.size(); i++) {
        if (i < dir.size() && dir[i] != '/') continue;
        std::string part = dir.substr(0, i);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    // The final check is needed because mkdir also gives EEXIST when the path is an existing file.
    // An empty path never enters the loop, and stat fails on it.
    struct stat st;
    return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

static void usage() {
    std::fprintf(stderr,
                 "usage: tbgen [-o DIR] [-j THREADS] [--quiet] [--all3] [--all4] NAME...\n"
                 "  makes the tables NAME (kqkr, kpkp, ... up to five men) as NAME.nbw / NAME.nbb in DIR\n"
                 "  (default: the current directory), first the smaller tables they need unless DIR has\n"
                 "  them; prints per table the won, drawn and lost nodes and the longest mates in moves\n");
}

int main(int argc, char** argv) {
    tbgen::Options options;
    options.progress = true;
    std::vector<std::string> names;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // When "-o" or "-j" is the last argument, the test fails and the argument reaches the
        // final branch, which prints the usage and returns 2.
        if ((a == "-o" || a == "-j") && i + 1 < argc) {
            if (a == "-o") options.dir = argv[++i];
            else options.threads = std::atoi(argv[++i]);
        } else if (a == "--all3" || a == "--all4") {
            // Names from --all3 and --all4 go into the list in the order they are given, among the
            // explicit names.
            for (const std::string& n : tbgen::tableNames(a == "--all3" ? 3 : 4)) names.push_back(n);
        } else if (a == "--quiet") {
            options.progress = false;
        } else if (a == "-h" || a == "--help") {
            usage();
            return 0;
        } else if (!a.empty() && a[0] != '-') {
            names.push_back(a);
        } else {
            usage();
            return 2;
        }
    }
    if (names.empty()) {
        usage();
        return 2;
    }
    // The directory is made before the generator exists, so a bad DIR fails before any table work
    // starts.
    if (!makeDirectory(options.dir)) {
        std::fprintf(stderr, "tbgen: %s: not a directory that can be written\n", options.dir.c_str());
        return 1;
    }
    // The timer covers every make call, including the smaller tables that each call makes first.
    auto t0 = std::chrono::steady_clock::now();
    tbgen::Generator generator(options);
    for (const std::string& name : names) {
        std::string error;
        // The first failure stops the run with status 1, and no statistics are printed.
        if (!generator.make(name, &error)) {
            std::fprintf(stderr, "tbgen: %s\n", error.c_str());
            return 1;
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (const tbgen::TableStats& s : generator.stats()) {
        std::printf("%-7s %8.2f s", s.name.c_str(), s.seconds);
        // Side 0 is white to move and side 1 is black to move, as the labels show.
        for (int side = 0; side < 2; side++) {
            std::printf("  %s to move: %lld won (longest %d), %lld drawn, %lld lost (longest %d) nodes",
                        side ? "black" : "white",
                        static_cast<long long>(s.wins[side]), s.longestWin[side], static_cast<long long>(s.draws[side]),
                        static_cast<long long>(s.losses[side]), s.longestLoss[side]);
        }
        std::printf("\n");
    }
    // --quiet hides this total as well as the progress output.
    if (options.progress) std::fprintf(stderr, "tbgen: %.2f s in all\n", seconds);
    return 0;
}
