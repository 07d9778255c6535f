// The library's conversions, through the kernel the processor runs best.
#include <zemrik/zemrik.h>

#include <cstring>

#include "library/kernels/kernels.h"

namespace zemrik {

namespace {

// A copy between buffers is made and translated one block at a time, small
// enough to stay in the first cache levels between the two, so that each
// byte comes from memory once. (Files are converted in larger pieces,
// kPieceSize, since there a system call per piece is the cost to spread.)
constexpr std::size_t kCacheBlock = std::size_t(64) << 10;

void Translate(const std::uint8_t* from, std::uint8_t* to, std::size_t size, const Table& table)
{
    TranslateKernel kernel = SelectedKernel();
    if (from == to) {
        kernel(to, size, table.data());
        return;
    }
    for (std::size_t done = 0; done < size; done += kCacheBlock) {
        std::size_t piece = size - done < kCacheBlock ? size - done : kCacheBlock;
        std::memcpy(to + done, from + done, piece);
        kernel(to + done, piece, table.data());
    }
}

}  // namespace

void EncodeInPlace(std::uint8_t* data, std::size_t size)
{
    Translate(data, data, size, kEncodeTable);
}

void DecodeInPlace(std::uint8_t* data, std::size_t size)
{
    Translate(data, data, size, kDecodeTable);
}

void Encode(const std::uint8_t* from, std::uint8_t* to, std::size_t size)
{
    Translate(from, to, size, kEncodeTable);
}

void Decode(const std::uint8_t* from, std::uint8_t* to, std::size_t size)
{
    Translate(from, to, size, kDecodeTable);
}

}  // namespace zemrik
