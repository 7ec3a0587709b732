// Packing and decoding speed of the compressed table form, and the size it reaches.
// Usage: tb_pack_bench [--threads N] [FILE...]   (no files: 8 MB of synthetic table-like bytes)
// Prints, per input: size, packed size and bytes per input byte, packing time with one thread
// and with N, and the speed of decoding every block back through the tablebase decoder.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/lib/tbpack.h"

namespace {

// Wall time since the given steady-clock reading, in seconds as a double.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Deterministic bytes for a given size, since the seed is fixed at 1. Each value cycles over its
// 64-byte group and adds slower terms, so most bytes repeat in patterns. For i = 70: square 6, 0 *
// 3 + 6 + 1 + 0 = 7, and 7 % 13 = 7.
std::vector<uint8_t> synthetic(size_t size) {
    std::vector<uint8_t> v(size);
    std::mt19937 rng(1);
    for (size_t i = 0; i < size; ++i) {
        size_t square = i % 64;
        int value = static_cast<int>((square / 8 * 3 + square % 8 + (i / 64) % 5 + (i / 4096) % 3) % 13);
        // About one byte in 19 becomes a random value in 0..59.
        if (rng() % 19 == 0) value = static_cast<int>(rng() % 60);
        // Every ninth run of 700 bytes is zeroed, for example bytes 2800 to 3499.
        if ((i / 700) % 9 == 4) value = 0;
        v[i] = static_cast<uint8_t>(value);
    }
    return v;
}

// The single-thread pack fills the stats and is the reference. The threaded pack must give the
// same bytes and decoding must give back the input, or the line ends in MISMATCH.
void measure(const std::string& name, const std::vector<uint8_t>& data, int threads) {
    tbpack::Options options;
    options.threads = 1;
    std::vector<uint8_t> packed;
    std::string error;
    tbpack::Stats stats;
    auto start = std::chrono::steady_clock::now();
    if (!tbpack::pack(data.data(), data.size(), options, &packed, &error, &stats)) {
        std::printf("%-24s cannot be packed: %s\n", name.c_str(), error.c_str());
        return;
    }
    const double one = seconds(start);
    options.threads = threads;
    start = std::chrono::steady_clock::now();
    std::vector<uint8_t> again;
    tbpack::pack(data.data(), data.size(), options, &again, &error);
    const double many = seconds(start);

    // An anonymous in-memory file gives unpack a descriptor to read without touching disk. A short
    // write aborts the run.
    int fd = memfd_create("tbbench", 0);
    if (fd < 0 || write(fd, packed.data(), packed.size()) != static_cast<ssize_t>(packed.size())) std::abort();
    std::vector<uint8_t> back;
    back.reserve(data.size());
    start = std::chrono::steady_clock::now();
    bool ok = tbpack::unpack(fd, &back, &error);
    const double decode = seconds(start);
    close(fd);

    // Decimal megabytes, so the MB/s figures count 1e6 bytes.
    const double mb = static_cast<double>(data.size()) / 1e6;
    std::printf("%-24s %10zu -> %9zu bytes  %.4f bytes/byte  %d blocks (%d stored)  pack %6.2f MB/s (1 thread) "
                "%6.2f MB/s (%d)  decode %7.1f MB/s%s\n",
                name.c_str(), data.size(), packed.size(), static_cast<double>(packed.size()) / static_cast<double>(data.size()),
                stats.blocks, stats.rawBlocks, mb / one, mb / many, threads, mb / decode,
                ok && back == data && again == packed ? "" : "  MISMATCH");
}

}  // namespace

int main(int argc, char** argv) {
    // hardware_concurrency may return 0, hence the floor of 1; the default is capped at 4.
    int threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // A non-numeric count makes atoi return 0, which is raised to 1. A trailing --threads with
        // no value is taken as a file name.
        if (arg == "--threads" && i + 1 < argc) threads = std::max(1, std::atoi(argv[++i]));
        else files.push_back(arg);
    }
    if (files.empty()) measure("synthetic 8 MB", synthetic(8 << 20), threads);
    for (const std::string& file : files) {
        std::ifstream in(file, std::ios::binary);
        // Reads the whole file; one that cannot be opened yields an empty vector, which is
        // measured as it is.
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
        // The label is the part after the last slash; with no slash, npos + 1 wraps to 0 and the
        // whole name is kept.
        measure(file.substr(file.find_last_of('/') + 1), data, threads);
    }
    return 0;
}
