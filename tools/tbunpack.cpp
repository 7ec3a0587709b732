// tbunpack IN: decodes a block-compressed table file to standard output, through the same
// decoder the engine uses, so `tbunpack x.emd | cmp - x` checks a packed file end to end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "tools/lib/tbpack.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tbunpack IN > OUT\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        std::fprintf(stderr, "tbunpack: %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::string error;
    bool ok = tbpack::unpack(
        fd,
        [](const uint8_t* bytes, size_t length) {
            while (length > 0) {
                ssize_t n = write(STDOUT_FILENO, bytes, length);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) return false;
                bytes += n;
                length -= static_cast<size_t>(n);
            }
            return true;
        },
        &error);
    close(fd);
    if (!ok) {
        std::fprintf(stderr, "tbunpack: %s: %s\n", argv[1], error.c_str());
        return 1;
    }
    return 0;
}
