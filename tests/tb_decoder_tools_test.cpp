// The programs tbpack and tbunpack as a user runs them: `tbpack x x.emd && tbunpack x.emd | cmp
// - x` holds, input that cannot be packed is refused with a non-zero exit and no output file,
// and a broken file makes tbunpack fail.
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <random>

#include "tests/tb_decoder_fixture.h"
#include "tests/tb_file_fixture.h"

namespace {

std::vector<uint8_t> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The exit status of a shell command, its standard error in *error.
int run(const std::string& command, std::string* error = nullptr) {
    std::string errorFile = std::string(BUILD_DIR) + "/tbpack-test-stderr-" + std::to_string(getpid());
    int status = std::system((command + " 2>'" + errorFile + "'").c_str());
    if (error) {
        std::vector<uint8_t> text = load(errorFile);
        error->assign(text.begin(), text.end());
    }
    std::remove(errorFile.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

const std::string TBPACK = std::string(BUILD_DIR) + "/tbpack";
const std::string TBUNPACK = std::string(BUILD_DIR) + "/tbunpack";

std::vector<uint8_t> tableLike(size_t size) {
    std::vector<uint8_t> v(size);
    std::mt19937 rng(77);
    for (size_t i = 0; i < size; ++i) {
        v[i] = static_cast<uint8_t>(((i % 64) / 8 * 2 + (i % 8) + (i / 512) % 4) % 11);
        if (rng() % 29 == 0) v[i] = static_cast<uint8_t>(rng() % 90);
    }
    return v;
}

}  // namespace

TEST(TbPackTools, PackThenUnpackGivesTheFileBack) {
    tbtest::ScratchDir dir;
    tbtest::writeBytes(dir / "x.nbw", tableLike(11 * 8192 + 123));
    // Distances given, but for the first run: choosing them is the slow part under the sanitizers.
    const std::string given = " --distances 1,2,3,4,5,6,7,8,9,10,12,14,16,24,32,48,56,63,64,65,72,96,128,200 ";
    for (std::string flags : {"", "--code empty", "--code single", "--code long", "--literals-only", "--threads 3",
                              "--max-code-length 9"}) {
        if (!flags.empty()) flags += given;
        ASSERT_EQ(run(TBPACK + " " + flags + " " + (dir / "x.nbw") + " " + (dir / "x.nbw.emd")), 0) << flags;
        EXPECT_EQ(run(TBUNPACK + " " + (dir / "x.nbw.emd") + " | cmp - " + (dir / "x.nbw")), 0) << flags;
    }
    std::string error;
    ASSERT_EQ(run(TBPACK + " --stats" + given + (dir / "x.nbw") + " " + (dir / "y.emd"), &error), 0);
    EXPECT_NE(error.find("12 blocks"), std::string::npos) << error;
}

TEST(TbPackTools, UnpackableInputIsRefused) {
    tbtest::ScratchDir dir;
    std::vector<uint8_t> noise(16 * 8192);
    std::mt19937 rng(1);
    for (uint8_t& b : noise) b = static_cast<uint8_t>(rng());
    tbtest::writeBytes(dir / "noise", noise);
    std::string error;
    EXPECT_NE(run(TBPACK + " --distances 1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24 " +
                  (dir / "noise") + " " + (dir / "noise.emd"), &error), 0);
    EXPECT_NE(error.find("cannot be packed"), std::string::npos) << error;
    EXPECT_NE(run("test -e " + (dir / "noise.emd")), 0) << "no output file";
    tbtest::writeBytes(dir / "empty", {});
    EXPECT_NE(run(TBPACK + " " + (dir / "empty") + " " + (dir / "empty.emd")), 0);
    EXPECT_NE(run(TBPACK + " " + (dir / "missing") + " " + (dir / "missing.emd")), 0);
    EXPECT_NE(run(TBPACK + " " + (dir / "noise")), 0) << "usage";
}

TEST(TbPackTools, UnpackRefusesABrokenFile) {
    tbtest::ScratchDir dir;
    tbtest::writeBytes(dir / "x", tableLike(3 * 8192));
    ASSERT_EQ(run(TBPACK + " " + (dir / "x") + " " + (dir / "x.emd")), 0);
    std::vector<uint8_t> file = load(dir / "x.emd");
    // A broken block: its header is fine, its data asks for more than it holds.
    const uint32_t headerSize = dectest::big32(&file[64]);
    std::vector<uint8_t> broken = file;
    broken.resize(headerSize + 1);
    tbtest::writeBytes(dir / "cut.emd", broken);
    std::string error;
    EXPECT_NE(run(TBUNPACK + " " + (dir / "cut.emd") + " > /dev/null", &error), 0);
    EXPECT_NE(error.find("block 0"), std::string::npos) << error;
    broken = file;
    broken[headerSize - 1] ^= 1;
    tbtest::writeBytes(dir / "crc.emd", broken);
    EXPECT_NE(run(TBUNPACK + " " + (dir / "crc.emd") + " > /dev/null", &error), 0);
    EXPECT_NE(error.find("0x2e606"), std::string::npos) << error;
}
