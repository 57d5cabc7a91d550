// The 24-bit sample conversions on their own.
#include "streaming/Sample24.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<BYTE>;

TEST(Sample24Test, WidenSignExtendAndPack) {
    struct Case {
        const char* name;
        Bytes packed;   // 3 bytes a sample
        Bytes wide;     // 4 bytes a sample
    };
    const Case cases[] = {
        {"zero", {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
        {"largest positive", {0xFF, 0xFF, 0x7F}, {0xFF, 0xFF, 0x7F, 0x00}},
        {"smallest negative", {0x00, 0x00, 0x80}, {0x00, 0x00, 0x80, 0xFF}},
        {"minus one", {0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"two samples", {0x01, 0x02, 0x83, 0x04, 0x05, 0x06}, {0x01, 0x02, 0x83, 0xFF, 0x04, 0x05, 0x06, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DWORD n = DWORD(c.packed.size() / 3);
        Bytes wide(4 * n + 1, 0xAA);   // one byte beyond, which nothing touches
        sample24::Widen(c.packed.data(), 3, n, wide.data());
        EXPECT_EQ(c.wide, Bytes(wide.begin(), wide.end() - 1));
        EXPECT_EQ(0xAA, wide.back());

        // A 24-in-32 source with a wrong top byte widens the same, in a copy
        // and in place.
        Bytes in32 = c.wide;
        for (DWORD i = 0; i < n; ++i) in32[4 * i + 3] ^= 0x5A;
        Bytes copy(4 * n);
        sample24::Widen(in32.data(), 4, n, copy.data());
        EXPECT_EQ(c.wide, copy);
        sample24::SignExtend(in32.data(), n);
        EXPECT_EQ(c.wide, in32);

        Bytes packed = c.wide;
        packed.push_back(0xAA);
        EXPECT_EQ(3 * n, sample24::Pack(packed.data(), n));
        EXPECT_EQ(c.packed, Bytes(packed.begin(), packed.begin() + 3 * n));
        EXPECT_EQ(0xAA, packed.back());
    }
}

}  // namespace
