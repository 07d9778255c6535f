// The library as the page's JavaScript sees it: plain C names for the two
// in-place conversions and the two tables, and one fixed buffer in the
// module's memory that JavaScript copies its bytes through. The buffer keeps
// the memory at its first size, so views of it stay valid.
#include <zemrik/zemrik.h>

#include <cstddef>
#include <cstdint>

namespace {

alignas(64) std::uint8_t staging[std::size_t(1) << 20];

}  // namespace

extern "C" {

std::uint8_t* zemrik_staging()
{
    return staging;
}

std::size_t zemrik_staging_size()
{
    return sizeof staging;
}

// Converts the first `size` bytes of the staging buffer; a larger size is
// cut to the buffer's, so no call reaches past it.
void zemrik_convert_staging(std::size_t size, int encode)
{
    if (size > sizeof staging)
        size = sizeof staging;
    if (encode)
        zemrik::EncodeInPlace(staging, size);
    else
        zemrik::DecodeInPlace(staging, size);
}

const std::uint8_t* zemrik_encode_table()
{
    return zemrik::kEncodeTable.data();
}

const std::uint8_t* zemrik_decode_table()
{
    return zemrik::kDecodeTable.data();
}

}  // extern "C"
