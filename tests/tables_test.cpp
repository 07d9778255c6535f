/*
 * Checks the fixed EncodeTable and the global WorkTable that BuildWorkTable fills, either as
 * EncodeTable itself for encoding or as its inverse for decoding. WorkTable is shared state, so
 * each BuildWorkTable test rebuilds it before reading it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "app/work_table.h"

namespace {

// Maps each byte through table by its value, so table needs 256 entries.
std::vector<std::uint8_t> Through(const std::uint8_t* table, std::vector<std::uint8_t> bytes)
{
    for (auto& b : bytes)
        b = table[b];
    return bytes;
}

}  // namespace

TEST(EncodeTable, IsAPermutationOfAllByteValues)
{
    // 256 distinct values mean no output byte is hit twice, which is what lets decoding invert
    // encoding.
    std::set<int> seen(EncodeTable.begin(), EncodeTable.end());
    EXPECT_EQ(seen.size(), 256u);
}

TEST(EncodeTable, PrintableAsciiMovesDownBy0x20)
{
    for (int c = 0x20; c <= 0x7E; ++c)
        EXPECT_EQ(EncodeTable[c], c - 0x20) << "byte " << c;
}

TEST(EncodeTable, KnownEntries)
{
    EXPECT_EQ(EncodeTable[0x00], 0xFF);
    EXPECT_EQ(EncodeTable[0x7F], 0xDD);
    EXPECT_EQ(EncodeTable[0xE9], 0x6E);
    EXPECT_EQ(EncodeTable[0xFF], 0xB8);
}

TEST(BuildWorkTable, EncodeIsTheTableItself)
{
    BuildWorkTable(false);
    for (int j = 0; j < 256; ++j)
        EXPECT_EQ(WorkTable[j], EncodeTable[j]);
    // 0x41 becomes 0x21 by the 0x20 shift checked above.
    EXPECT_EQ(Through(WorkTable, {0x41, 0x0D, 0x0A}), (std::vector<std::uint8_t>{0x21, 0xE8, 0xE7}));
}

TEST(BuildWorkTable, DecodeIsTheExactInverse)
{
    BuildWorkTable(true);
    // 0x21 returns to 0x41 and 0x00 to 0x20, undoing that shift.
    EXPECT_EQ(Through(WorkTable, {0x00, 0x21, 0xFF}), (std::vector<std::uint8_t>{0x20, 0x41, 0x00}));
    EXPECT_EQ(WorkTable[0xDD], 0x7F);
    for (int k = 0; k < 256; ++k)
        EXPECT_EQ(WorkTable[EncodeTable[k]], k) << "byte " << k;
}

TEST(BuildWorkTable, RebuildingForTheOtherDirectionLeavesNothingBehind)
{
    BuildWorkTable(false);
    // Decoding after encoding must overwrite every entry.
    BuildWorkTable(true);
    for (int j = 0; j < 256; ++j)
        EXPECT_EQ(EncodeTable[WorkTable[j]], j);
}

// The program applies the library's own constants, whichever direction
// came before.
TEST(BuildWorkTable, FillsItWithTheLibrarysTables)
{
    const struct {
        bool Decode;
        const zemrik::Table& Table;
    } cases[] = {{false, zemrik::kEncodeTable}, {true, zemrik::kDecodeTable}, {false, zemrik::kEncodeTable}};
    for (const auto& c : cases) {
        BuildWorkTable(c.Decode);
        EXPECT_TRUE(std::equal(c.Table.begin(), c.Table.end(), WorkTable)) << (c.Decode ? "decode" : "encode");
    }
}
