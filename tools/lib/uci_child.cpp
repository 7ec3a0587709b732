/*
 * Runs a program as a child process with its standard input and output on pipes, and exchanges
 * text lines with it. start spawns the child and resets the read state. send writes to in_, while
 * readLine, waitFor and discardWaiting all take lines from pending_, which is filled by reads of
 * out_; taken_ marks how far lines have been handed out. finish closes the input and reaps the
 * child, killing it after a deadline. The destructor calls finish and then closes the output.
 */
#include "tools/lib/uci_child.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace {
using Clock = std::chrono::steady_clock;
}

UciChild::~UciChild() {
    if (pid_ >= 0) finish(2);
    if (out_ >= 0) close(out_);
}

bool UciChild::start(const std::string& path, const std::string& workDir, const std::string& errorPath) {
    // Close-on-exec, so that a second child does not hold the first one's pipes open.
    int toChild[2], fromChild[2];
    if (pipe2(toChild, O_CLOEXEC) != 0) return false;
    if (pipe2(fromChild, O_CLOEXEC) != 0) {
        close(toChild[0]);
        close(toChild[1]);
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // dup2 gives the child copies without close-on-exec, so descriptors 0 and 1 survive the exec
    // while the originals are closed.
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    if (!errorPath.empty())
        posix_spawn_file_actions_addopen(&actions, 2, errorPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes the ends it does not use. If fromChild[1] stayed open here, reads of out_
    // would never see end of file after the child exits.
    close(toChild[0]);
    close(fromChild[1]);
    if (rc != 0) {
        close(toChild[1]);
        close(fromChild[0]);
        return false;
    }
    pid_ = pid;
    in_ = toChild[1];
    out_ = fromChild[0];
    // Reset so that text buffered from an earlier child is not handed out as this one's.
    pending_.clear();
    taken_ = 0;
    outputEnded_ = false;
    return true;
}

bool UciChild::send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Partial writes and EINTR are retried. Any other error or a zero-byte write returns
        // false.
        const ssize_t n = write(in_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool UciChild::readLine(std::string* line, int timeoutMs) {
    if (out_ < 0) return false;
    // The deadline is computed once, so repeated polls inside this call share a single timeoutMs.
    // A negative timeout still polls with -1, meaning no limit.
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
    for (;;) {
        const size_t newline = pending_.find('\n', taken_);
        if (newline != std::string::npos) {
            line->assign(pending_, taken_, newline - taken_);
            taken_ = newline + 1;
            return true;
        }
        // After end of file, a trailing piece without a newline is returned once as the last line,
        // and the next call returns false.
        if (outputEnded_) {
            if (taken_ == pending_.size()) return false;
            line->assign(pending_, taken_, std::string::npos);
            taken_ = pending_.size();
            return true;
        }
        int wait = -1;
        if (timeoutMs >= 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            wait = static_cast<int>(std::max<int64_t>(left, 0));
        }
        pollfd p = {out_, POLLIN, 0};
        const int ready = poll(&p, 1, wait);
        if (ready < 0 && errno != EINTR) return false;
        // A poll that times out with wait 0 means the deadline has passed. A timeout with a
        // positive wait, or EINTR, loops back to recompute the wait.
        if (ready == 0 && wait == 0) return false;
        if (ready <= 0) continue;
        char buffer[65536];
        const ssize_t n = read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // A read of 0 bytes or an error both mark the end of the output.
        if (n <= 0) {
            outputEnded_ = true;
            continue;
        }
        // Lines handed out leave the buffer only here, not one by one.
        pending_.erase(0, taken_);
        taken_ = 0;
        pending_.append(buffer, static_cast<size_t>(n));
    }
}

bool UciChild::waitFor(const char* prefix, int timeoutMs, std::string* found) {
    std::string line;
    const size_t length = std::strlen(prefix);
    while (readLine(&line, timeoutMs)) {
        // Lines that do not match are consumed and lost. Each readLine gets the full timeoutMs, so
        // the total wait can exceed it.
        if (line.compare(0, length, prefix) == 0) {
            if (found) *found = line;
            return true;
        }
    }
    return false;
}

void UciChild::discardWaiting() {
    std::string stale;
    // A timeout of 0 drains only lines already buffered or readable without waiting.
    while (readLine(&stale, 0)) {
    }
}

int UciChild::finish(double seconds) {
    if (in_ >= 0) close(in_);
    in_ = -1;
    if (pid_ < 0) return -1;
    int status = 0;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        // Checks every 10 ms. The status returned is waitpid's raw status, not the exit code.
        if (waitpid(pid_, &status, WNOHANG) == pid_) break;
        if (Clock::now() > until) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            status = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    return status;
}

std::string defaultMerrowPath() {
    char path[PATH_MAX];
    // readlink does not terminate the string, hence room for one byte and the explicit terminator
    // below.
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "merrow";
    path[n] = '\0';
    const std::string self(path);
    const std::string dir = self.substr(0, self.rfind('/'));
    // Drops two path components, for example /x/build/bench/tool becomes /x/build/bench and then
    // /x/build/merrow.
    return dir.substr(0, dir.rfind('/')) + "/merrow";
}
