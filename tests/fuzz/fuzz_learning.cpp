// libFuzzer target: the learning file. A small book of the start position (three moves) is
// probed with any bytes as its learning file; the learnt weights must still lead to NO_MOVE or
// a legal move. Appending to the file afterwards must add whole records. Built and run by
// tests/scripts/libfuzzer_long.sh.
#include "host/book.cpp"

#include <sys/stat.h>

#include "tests/fuzz/fuzz_book_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace fuzzbook;
    setPosition(START);
    // The book: e2e4, d2d4 and g1f3 of the start position.
    uint8_t book[3 * BOOK_RECORD_SIZE];
    const Move moves[3] = {makeMoveCode(0x14, 0x34), makeMoveCode(0x13, 0x33), makeMoveCode(0x06, 0x25)};
    for (int r = 0; r < 3; ++r) {
        uint8_t* rec = book + r * BOOK_RECORD_SIZE;
        storeBookKey(rec, hostPosition.key);
        rec[8] = static_cast<uint8_t>(moves[r] & 0xff);
        rec[9] = static_cast<uint8_t>(moves[r] >> 8);
        rec[10] = static_cast<uint8_t>(100 + 300 * r);
        rec[11] = 0;
    }
    const std::string path = writeFile("learn.bin", book, sizeof book);
    writeFile("learn.bin.lrn", data, size);
    openBook(&bookFile, path.c_str(), true);
    if (!bookFile.file) std::abort();
    const int32_t selectivity = size > 0 ? data[0] % 40 - 5 : 15;
    checkMove(probeBook(&bookFile, &hostPosition, selectivity));

    // One recorded book move appended with a result from the input.
    LearningState state = {};
    state.side = 1;
    state.count = 1;
    state.result = size > 1 ? static_cast<int8_t>(data[1]) : 1;
    state.keys[0] = hostPosition.key;
    state.moves[0] = moves[0];
    if (!appendLearning(&state)) std::abort();
    struct stat info;
    if (stat((path + ".lrn").c_str(), &info) != 0 || static_cast<size_t>(info.st_size) != size + LEARNING_RECORD_SIZE)
        std::abort();
    checkMove(probeBook(&bookFile, &hostPosition, selectivity));
    return 0;
}
