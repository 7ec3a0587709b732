// A UCI program run as a child over pipes: lines sent to its standard input, lines read from
// its standard output with a time limit. Shared by the benchmarks and the command-loop fuzzer
// that drive the real merrow (and Debian's stockfish beside it).
#pragma once

#include <sys/types.h>

#include <string>

class UciChild {
public:
    UciChild() = default;
    UciChild(const UciChild&) = delete;
    UciChild& operator=(const UciChild&) = delete;
    // Ends a child still running (as finish does) and closes the pipes.
    ~UciChild();

    // Starts the program at path (no arguments). workDir: its working directory (empty: this
    // one); errorPath: a file that receives its standard error (empty: this one's).
    bool start(const std::string& path, const std::string& workDir = "", const std::string& errorPath = "");

    // Writes the bytes as they are; false when the child no longer reads its input.
    bool send(const std::string& bytes);
    bool sendLine(const std::string& text) { return send(text + "\n"); }

    // The next line (without its newline), or false after timeoutMs without one (negative: no
    // limit) or at the end of the output; a last line without a newline comes before that end.
    bool readLine(std::string* line, int timeoutMs);
    // Lines until one starts with prefix (kept in found), or false as readLine.
    bool waitFor(const char* prefix, int timeoutMs, std::string* found = nullptr);
    // Drops the lines the child has written so far.
    void discardWaiting();

    // Closes the input and collects the exit status; after `seconds` the child is killed and the
    // status is -1. The output stays open (a reader on another thread sees its end).
    int finish(double seconds);

private:
    pid_t pid_ = -1;
    int in_ = -1;   // the child's standard input
    int out_ = -1;  // its standard output
    std::string pending_;  // output read but not yet handed out from taken_ on
    size_t taken_ = 0;
    bool outputEnded_ = false;
};

// The merrow in the build directory above this program's (the benchmarks live in build/bench).
std::string defaultMerrowPath();
