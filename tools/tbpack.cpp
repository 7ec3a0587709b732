// tbpack IN OUT: packs a plain table file into the block-compressed form that the engine reads.
//   --code auto|empty|single|long   the main code (the special forms are for tests)
//   --max-code-length N             longest code word, 1..31 (default 13: one table look-up each)
//   --distances D1,...,D24          the copy distances (default: chosen from the data)
//   --literals-only                 no copies
//   --threads N                     parallel blocks (default: up to 4)
//   --stats                         sizes and the code on standard error
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "tools/lib/tbpack.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: tbpack [--code auto|empty|single|long] [--max-code-length N] [--distances D1,...,D24]\n"
                 "              [--literals-only] [--threads N] [--stats] IN OUT\n");
    return 2;
}

// A single write may take only part of the buffer, so the loop advances until everything is
// written. EINTR retries, and any other error or a zero return gives false.
bool writeAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    tbpack::Options options;
    // hardware_concurrency may return 0, so the value is clamped to 1..4. For example, 16 cores
    // give 4 threads and an unknown count gives 1.
    options.threads = static_cast<int32_t>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
    bool showStats = false;
    std::string in, out;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        // value takes the next argument and moves i past it, so the main loop does not read it
        // again. When the option is the last argument it returns nullptr, and the option then
        // prints the usage.
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (arg == "--code") {
            const char* v = value();
            if (!v) return usage();
            std::string code = v;
            if (code == "auto") options.mainCode = tbpack::MainCode::Automatic;
            else if (code == "empty") options.mainCode = tbpack::MainCode::Empty;
            else if (code == "single") options.mainCode = tbpack::MainCode::SingleSymbol;
            else if (code == "long") options.mainCode = tbpack::MainCode::LongCodes;
            else return usage();
        } else if (arg == "--max-code-length") {
            const char* v = value();
            if (!v) return usage();
            options.maxCodeLength = std::atoi(v);
        } else if (arg == "--distances") {
            const char* v = value();
            if (!v) return usage();
            // The defaults are cleared, so the list holds only the given numbers. strtol reads
            // each number and a comma is skipped. "1,2,3" gives 1, 2, 3, and a trailing comma ends
            // the loop. Any other separator, such as "1;2", leaves p on the ';', so strtol reads
            // nothing there and the usage follows. The count of values is not checked here.
            options.distances.clear();
            for (const char* p = v; *p;) {
                char* end = nullptr;
                long d = std::strtol(p, &end, 10);
                if (end == p) return usage();
                options.distances.push_back(static_cast<int32_t>(d));
                p = *end == ',' ? end + 1 : end;
            }
        } else if (arg == "--literals-only") {
            options.copies = false;
        } else if (arg == "--threads") {
            const char* v = value();
            if (!v) return usage();
            // A thread count below 1, or one that is not a number (atoi gives 0), becomes 1.
            options.threads = std::max(1, std::atoi(v));
        } else if (arg == "--stats") {
            showStats = true;
        } else if (!arg.empty() && arg[0] == '-') {
            return usage();
        } else if (in.empty()) {
            in = arg;
        } else if (out.empty()) {
            out = arg;
        } else {
            return usage();
        }
    }
    if (in.empty() || out.empty()) return usage();

    int fd = open(in.c_str(), O_RDONLY);
    if (fd < 0) {
        std::fprintf(stderr, "tbpack: %s: %s\n", in.c_str(), std::strerror(errno));
        return 1;
    }
    struct stat status;
    // Only a regular file is accepted, because st_size is then its true length and can be mapped.
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        std::fprintf(stderr, "tbpack: %s: not a regular file\n", in.c_str());
        return 1;
    }
    const size_t size = static_cast<size_t>(status.st_size);
    const uint8_t* data = nullptr;
    void* mapped = MAP_FAILED;
    // mmap cannot map zero bytes, so an empty file goes to pack as null data of size 0. mapped
    // then stays MAP_FAILED, and munmap is skipped later.
    if (size > 0) {
        mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (mapped == MAP_FAILED) {
            std::fprintf(stderr, "tbpack: %s: %s\n", in.c_str(), std::strerror(errno));
            return 1;
        }
        data = static_cast<const uint8_t*>(mapped);
    }
    // The mapping stays valid after the descriptor is closed.
    close(fd);

    std::vector<uint8_t> packed;
    std::string error;
    tbpack::Stats stats;
    if (!tbpack::pack(data, size, options, &packed, &error, &stats)) {
        std::fprintf(stderr, "tbpack: %s: %s\n", in.c_str(), error.c_str());
        return 1;
    }
    // The unmap comes only after pack returns, because pack reads straight from the mapping.
    if (mapped != MAP_FAILED) munmap(mapped, size);

    // Written beside the target and renamed, so OUT is never a partial file.
    std::string temporary = out + ".tmp-tbpack";
    // The temporary name is OUT with a suffix, so it sits in the same directory and rename
    // replaces OUT in one step. O_TRUNC clears any temporary left over from an earlier run.
    int outFd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (outFd < 0 || !writeAll(outFd, packed.data(), packed.size()) || close(outFd) != 0 ||
        rename(temporary.c_str(), out.c_str()) != 0) {
        std::fprintf(stderr, "tbpack: %s: %s\n", out.c_str(), std::strerror(errno));
        // The temporary is removed after any failure in the write, close or rename chain. The
        // message has already taken errno from the failing call.
        unlink(temporary.c_str());
        return 1;
    }
    if (showStats) {
        std::fprintf(stderr, "%s: %llu -> %llu bytes (%.2f%%), header %llu, %d blocks (%d coded, %d stored), code: %d symbols, "
                     "longest %d bits\ndistances:",
                     in.c_str(), static_cast<unsigned long long>(stats.inputBytes),
                     static_cast<unsigned long long>(stats.outputBytes), 100.0 * static_cast<double>(stats.outputBytes) / static_cast<double>(stats.inputBytes),
                     static_cast<unsigned long long>(stats.headerBytes), stats.blocks, stats.codedBlocks, stats.rawBlocks,
                     stats.usedSymbols, stats.longestCode);
        // The copy distances are printed after the "distances:" label that ends the format above,
        // all on one line.
        for (int32_t d : stats.distances) std::fprintf(stderr, " %d", d);
        std::fprintf(stderr, "\n");
    }
    return 0;
}
