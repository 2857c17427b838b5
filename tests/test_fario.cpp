// Far file calls and block moves.
#include <cerrno>
#include <fcntl.h>

#include "test_support.h"

namespace {

struct FarIO : ::testing::Test {
    vt::Fixture fx;
    vt::TempDir dir;
    // Byte i holds i * 7 + 3 (mod 256), so the expected byte at any offset can be computed.
    std::string file(size_t n) {
        std::string s(n, 0);
        for (size_t i = 0; i < n; i++) s[i] = char(i * 7 + 3);
        dir.write("f.bin", s);
        return (dir / "f.bin").string();
    }
};

TEST_F(FarIO, ReadsCountShortAndZeroAtTheEnd) {
    std::string name = file(100000);
    int h = faropen(name.c_str(), 0);
    ASSERT_GE(h, 0);
    std::vector<uint8_t> buf(65536);
    EXPECT_EQ(farread(h, buf.data(), 65535), 65535u);
    EXPECT_EQ(buf[1000], uint8_t(1000 * 7 + 3));
    // 100000 - 65535 = 34465 bytes remain, and buf[0] now holds file byte 65535.
    EXPECT_EQ(farread(h, buf.data(), 65535), 100000u - 65535u);  // crosses the end
    EXPECT_EQ(buf[0], uint8_t(65535 * 7 + 3));
    EXPECT_EQ(farread(h, buf.data(), 100), 0u);                    // at the end
    EXPECT_EQ(farclose(h), 0);
}

TEST_F(FarIO, SeeksReturnTheExactPosition) {
    std::string name = file(200000);
    int h = faropen(name.c_str(), 0);
    // Positions on both sides of the 32K and 64K boundaries, where a 16-bit offset would wrap.
    for (long pos : {0L, 32767L, 32768L, 65535L, 65536L, 98304L, 199999L}) {
        EXPECT_EQ(farseek(h, pos, 0), pos);
        uint8_t b = 0;
        EXPECT_EQ(farread(h, &b, 1), 1u);
        EXPECT_EQ(b, uint8_t(pos * 7 + 3));
    }
    // Whence 0 is from the start, 1 from the current position, 2 from the end: the end is 200000,
    // and -100000 from there gives 100000. Whence 9 is rejected with -1.
    EXPECT_EQ(farseek(h, 0, 2), 200000L);
    EXPECT_EQ(farseek(h, -100000, 1), 100000L);
    EXPECT_EQ(farseek(h, 5, 9), -1L);
    farclose(h);
}

TEST_F(FarIO, FailuresLeaveTheDosErrorInErrno) {
    errno = 0;
    EXPECT_EQ(faropen((dir / "missing.fli").c_str(), 0), -1);
    // errno holds the DOS code: 2 for a missing file, 5 for a directory, 6 for a bad handle.
    EXPECT_EQ(errno, 2);
    EXPECT_EQ(dos_errno, 2);
    EXPECT_EQ(faropen(dir.path.c_str(), 0), -1);  // a directory
    EXPECT_EQ(errno, 5);
    errno = 0;
    EXPECT_EQ(farclose(987), -1);
    EXPECT_EQ(errno, 6);
    uint8_t b;
    // A failed read returns 65535, the 16-bit form of -1.
    EXPECT_EQ(farread(987, &b, 1), 65535u);
    EXPECT_EQ(errno, 6);
    EXPECT_EQ(farseek(987, 0, 0), -1L);
}

TEST_F(FarIO, OpenNeverCreatesAndFindsNamesWithoutRegardToCase) {
    std::string name = file(10);
    // Mode 2 opens for reading and writing but never creates a file; the upper-case name still
    // finds f.bin.
    EXPECT_EQ(faropen((dir / "new.bin").c_str(), 2), -1);
    EXPECT_FALSE(std::filesystem::exists(dir / "new.bin"));
    std::string upper = (dir / "F.BIN").string();
    int h = faropen(upper.c_str(), 2);
    ASSERT_GE(h, 0);
    uint8_t data[3] = {1, 2, 3};
    EXPECT_EQ(farwrite(h, data, 3), 3u);
    farclose(h);
}

TEST(BlockMoves, CopiesAndFills) {
    uint8_t buf[16];
    memset(buf, 0xEE, sizeof buf);
    // The count is in words, stored low byte first; the third byte is untouched.
    StoSW(buf, 1, 0x1234);
    EXPECT_EQ(buf[0], 0x34);
    EXPECT_EQ(buf[1], 0x12);
    EXPECT_EQ(buf[2], 0xEE);

    uint8_t before[16];
    memcpy(before, buf, 16);
    // The first argument is the source and the second the destination; a count of zero moves or
    // fills nothing.
    MovSB(buf + 8, buf, 0);
    StoSB(buf, 0, 0);
    MovSW(buf + 8, buf, 0);
    StoSW(buf, 0, 0);
    EXPECT_EQ(memcmp(before, buf, 16), 0);

    // Upward overlapping copies repeat the source, as string moves do.
    uint8_t s[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    MovSB(s, s + 1, 6);
    EXPECT_EQ(std::vector<uint8_t>(s, s + 8), (std::vector<uint8_t>{1, 1, 1, 1, 1, 1, 1, 8}));
    uint8_t w[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Three words copied forward two bytes up repeat the pair 1, 2.
    MovSW(w, w + 2, 3);
    EXPECT_EQ(std::vector<uint8_t>(w, w + 8), (std::vector<uint8_t>{1, 2, 1, 2, 1, 2, 1, 2}));
    uint8_t f[6] = {};
    StoSB(f, 5, 0xAB);
    EXPECT_EQ(f[4], 0xAB);
    EXPECT_EQ(f[5], 0);
    std::vector<uint8_t> big(65536 + 2, 0);
    // The count is taken as 16 bits, so -1 fills 65535 bytes and leaves byte 65535 untouched.
    StoSB(big.data(), -1, 7);  // 65535 bytes
    EXPECT_EQ(big[65534], 7);
    EXPECT_EQ(big[65535], 0);
}

}  // namespace
