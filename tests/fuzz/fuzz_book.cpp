// libFuzzer target: the book reader on any file. The bytes are the book; the start position
// and the position after e2e4 are probed at every selectivity from the input's first byte, and
// the records of the first record's key are collected. A probe answers NO_MOVE or a legal move,
// and the records collected for a key all have that key.
// Built and run by tests/scripts/libfuzzer_long.sh.
#include "host/book.cpp"

#include "tests/fuzz/fuzz_book_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzbook;
    const std::string path = writeFile("book.bin", data, size);
    openBook(&bookFile, path.c_str(), false);
    if (!bookFile.file) std::abort();
    const int32_t selectivity = size > 0 ? data[0] % 40 - 5 : 15;
    for (const char* fen : {START, AFTER_E4}) {
        setPosition(fen);
        checkMove(probeBook(&bookFile, &hostPosition, selectivity));
    }
    if (size >= BOOK_RECORD_SIZE) {
        uint64_t key = 0;
        for (int i = 7; i >= 0; --i) key = (key << 8) | data[i];
        BookRecord records[MAX_BOOK_MOVES];
        // Found when the bytes are sorted as a book is; any result is bounded.
        int32_t n = findBookRecords(&bookFile, key, records, MAX_BOOK_MOVES);
        if (n < 0 || n > MAX_BOOK_MOVES) std::abort();
        for (int32_t i = 0; i < n; ++i)
            if (records[i].key != key) std::abort();
    }
    return 0;
}
