// The image files' readers on small fixtures: the forms of Intel HEX that
// programmers and toolchains write are all taken, with every byte where its
// records put it; the mistakes the command-line table (tests/sim) does not
// reach are refused with the line that holds them.
#include <gtest/gtest.h>

#include <cstdio>

#include "core.h"

namespace {

using kemu::CHIP_MEMORY;

// One record, checksum and all ("%02X" digits, or lower case).
std::string rec(unsigned type, unsigned addr, const std::vector<uint8_t> &data, bool lower = false) {
    std::vector<uint8_t> b{static_cast<uint8_t>(data.size()), static_cast<uint8_t>(addr >> 8),
                           static_cast<uint8_t>(addr), static_cast<uint8_t>(type)};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (const uint8_t v : b) {
        sum += v;
    }
    b.push_back(static_cast<uint8_t>(0x100 - (sum & 0xFF)));
    std::string s = ":";
    char d[4];
    for (const uint8_t v : b) {
        snprintf(d, sizeof d, lower ? "%02x" : "%02X", v);
        s += d;
    }
    return s;
}

// The vector table of a program: stack top 0x20004000, reset at 0x08000009.
const std::vector<uint8_t> VECTORS = {0x00, 0x40, 0x00, 0x20, 0x09, 0x00, 0x00, 0x08};
const std::string FLASH_BASE = rec(4, 0, {0x08, 0x00});
const std::string END = rec(1, 0, {});

std::vector<uint8_t> text(const std::string &s) {
    return {s.begin(), s.end()};
}

TEST(ImageLoader, IntelHexInEveryFormItIsWrittenIn) {
    struct Case {
        const char *what;
        std::string hex;
        uint32_t at; // where the record of 0xA5 0x5A lands, from the flash's base
    };
    const Case cases[] = {
        {"LF line ends", FLASH_BASE + "\n" + rec(0, 0, VECTORS) + "\n" + rec(0, 0x100, {0xA5, 0x5A}) + "\n" + END + "\n",
         0x100},
        {"CR LF, lower-case digits, no line end after the last record",
         FLASH_BASE + "\r\n" + rec(0, 0, VECTORS, true) + "\r\n" + rec(0, 0x200, {0xA5, 0x5A}, true) + "\r\n" +
             rec(1, 0, {}, true),
         0x200},
        {"a segment base of 0 first, a start address, an empty data record",
         rec(2, 0, {0x00, 0x00}) + "\n" + FLASH_BASE + "\n" + rec(5, 0, {0x08, 0x00, 0x00, 0x09}) + "\n" +
             rec(0, 0x40, {}) + "\n" + rec(0, 0, VECTORS) + "\n" + rec(0, 0x300, {0xA5, 0x5A}) + "\n" + END + "\n",
         0x300},
        {"the flash's last two bytes", FLASH_BASE + "\n" + rec(0, 0, VECTORS) + "\n" + rec(0, 0xFFFE, {0xA5, 0x5A}) +
                                           "\n" + END + "\n",
         0xFFFE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kemu::ElfImage img;
        std::string err;
        ASSERT_TRUE(kemu::load_ihex(text(c.hex), CHIP_MEMORY, img, err)) << err;
        ASSERT_EQ(img.flash.size(), CHIP_MEMORY.flash_size);
        EXPECT_TRUE(std::equal(VECTORS.begin(), VECTORS.end(), img.flash.begin()));
        EXPECT_EQ(img.flash[c.at], 0xA5);
        EXPECT_EQ(img.flash[c.at + 1], 0x5A);
        size_t given = 0;
        for (const uint8_t b : img.flash) {
            given += b != 0xFF;
        }
        EXPECT_EQ(given, VECTORS.size() + 2) << "the rest of the flash erased";
        EXPECT_TRUE(img.symbols.empty());
        EXPECT_TRUE(img.code.empty());
    }
}

TEST(ImageLoader, IntelHexMistakesNameTheirLine) {
    const std::string head = FLASH_BASE + "\n" + rec(0, 0, VECTORS) + "\n";
    struct Case {
        const char *what;
        std::string hex;
        const char *said;
    };
    const Case cases[] = {
        {"a line without ':'", head + "0000000001FF\n", "line 3: not an Intel HEX record"},
        {"an empty line", head + "\n" + END + "\n", "line 3: an empty line"},
        {"an odd number of digits", head + ":000000001FF\n", "line 3: a record of 11 hexadecimal digits"},
        {"an end-of-file record with data", head + rec(1, 0, {0x00}) + "\n", "line 3: an end-of-file record with data"},
        {"a linear base of three bytes", head + rec(4, 0, {0x08, 0x00, 0x00}) + "\n" + END + "\n",
         "line 3: a linear address record needs 2 data bytes and the address 0000"},
        {"a segment base at an address", head + rec(2, 0x10, {0x00, 0x00}) + "\n" + END + "\n",
         "line 3: a segment address record needs 2 data bytes and the address 0000"},
        {"two start addresses",
         head + rec(5, 0, {0x08, 0, 0, 9}) + "\n" + rec(5, 0, {0x08, 0, 0, 9}) + "\n" + END + "\n",
         "line 4: a second start address (the first on line 3)"},
        {"data by a segment base, in the boot alias", rec(2, 0, {0x00, 0x00}) + "\n" + rec(0, 0, VECTORS) + "\n" + END + "\n",
         "line 2: 8 bytes at 0x00000000 lie outside the flash"},
        {"no vector table", FLASH_BASE + "\n" + rec(0, 0x100, VECTORS) + "\n" + END + "\n",
         "no vector table this chip starts from: the first word, 0xFFFFFFFF"},
        {"only an end", END + "\n", "no data records"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        kemu::ElfImage img;
        std::string err;
        EXPECT_FALSE(kemu::load_ihex(text(c.hex), CHIP_MEMORY, img, err));
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
}

TEST(ImageLoader, RawImageUpToTheWholeFlash) {
    std::vector<uint8_t> full(CHIP_MEMORY.flash_size, 0x00);
    std::copy(VECTORS.begin(), VECTORS.end(), full.begin());
    full.back() = 0x77;
    kemu::ElfImage img;
    std::string err;
    ASSERT_TRUE(kemu::load_bin(full, CHIP_MEMORY, img, err)) << err;
    EXPECT_EQ(img.flash.back(), 0x77);
    const std::vector<uint8_t> just_vectors = VECTORS;
    ASSERT_TRUE(kemu::load_bin(just_vectors, CHIP_MEMORY, img, err)) << err;
    EXPECT_EQ(img.flash[8], 0xFF) << "erased after the file's bytes";
    // The stack top at the SRAM's end is the highest the chip takes; one
    // word further is not in SRAM.
    std::vector<uint8_t> high = VECTORS;
    high[0] = 0x04;
    EXPECT_FALSE(kemu::load_bin(high, CHIP_MEMORY, img, err));
    EXPECT_NE(err.find("0x20004004, is no stack top in SRAM"), std::string::npos) << err;
}

} // namespace
