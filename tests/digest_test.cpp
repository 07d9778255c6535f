// The content digest that settles whether a file changed where its time
// stamps cannot: it must not depend on how the bytes were handed in, and
// must tell any single changed byte, and a length, apart.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "system/digest.h"

namespace {

std::uint64_t DigestInPieces(const std::vector<std::uint8_t>& data, std::size_t first, std::size_t second)
{
    ContentDigest digest;
    StartDigest(digest);
    AddToDigest(digest, data.data(), first);
    AddToDigest(digest, data.data() + first, second);
    AddToDigest(digest, data.data() + first + second, data.size() - first - second);
    return FinishDigest(digest);
}

std::vector<std::uint8_t> Bytes(std::size_t size)
{
    std::vector<std::uint8_t> data(size);
    for (std::size_t i = 0; i < size; ++i)
        data[i] = static_cast<std::uint8_t>(i * 151 + 7);
    return data;
}

}  // namespace

TEST(ContentDigest, IsTheSameHoweverTheBytesArePieced)
{
    for (std::size_t size : {0u, 1u, 7u, 8u, 9u, 23u, 40u}) {
        std::vector<std::uint8_t> data = Bytes(size);
        std::uint64_t whole = DigestInPieces(data, size, 0);
        for (std::size_t first = 0; first <= size; ++first)
            for (std::size_t second = 0; first + second <= size; ++second)
                EXPECT_EQ(DigestInPieces(data, first, second), whole) << size << " " << first << " " << second;
    }
}

TEST(ContentDigest, TellsEveryChangedByteAndLength)
{
    std::vector<std::uint8_t> data = Bytes(40);
    std::uint64_t whole = DigestInPieces(data, 40, 0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        std::vector<std::uint8_t> changed = data;
        changed[i] ^= 1;
        EXPECT_NE(DigestInPieces(changed, 40, 0), whole) << i;
    }
    // Trailing zero bytes are content too.
    std::vector<std::uint8_t> longer = data;
    longer.push_back(0);
    EXPECT_NE(DigestInPieces(longer, 41, 0), whole);
    EXPECT_NE(DigestInPieces(Bytes(0), 0, 0), DigestInPieces(std::vector<std::uint8_t>(1, 0), 1, 0));
}

TEST(ContentDigest, CountsNothingUntilStarted)
{
    ContentDigest off;
    std::vector<std::uint8_t> data = Bytes(16);
    AddToDigest(off, data.data(), data.size());
    EXPECT_FALSE(off.On);
    EXPECT_EQ(off.Length, 0u);
}
