#include "tablebases/tb_platform.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

// ---- drives ---------------------------------------------------------------------------------

uint32_t tbPlatformDriveMask() { return 0; }

TbDriveProbe tbPlatformProbeDriveRoot(char letter) {
    (void)letter;
    return TbDriveProbe::usable;
}

static TbDriveMaskFn driveMaskFn = tbPlatformDriveMask;
static TbDriveRootFn driveRootFn = tbPlatformProbeDriveRoot;

void tbSetDriveFunctions(TbDriveMaskFn mask, TbDriveRootFn probe) {
    driveMaskFn = mask ? mask : tbPlatformDriveMask;
    driveRootFn = probe ? probe : tbPlatformProbeDriveRoot;
}

uint32_t tbDriveMask() { return driveMaskFn(); }

TbDriveProbe tbProbeDriveRoot(char letter) { return driveRootFn(letter); }

// ---- files ----------------------------------------------------------------------------------

uint64_t tbRaiseOpenFileLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // Refused (a hard limit the kernel caps lower): the old limit stays, and the cache's
        // close-all-and-retry copes with running out.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_cur);
}

int32_t tbOpenRegularFile(const char* name) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is then refused below.
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = ENOENT;
        return -1;
    }
    return fd;
}
