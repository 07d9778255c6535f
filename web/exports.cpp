// The library as the page's JavaScript sees it: plain C names for the two
// in-place conversions, the two tables, and the console program's rules that
// the page shows too (the names it gives, the banner, the stars), so that the
// page never keeps a copy of them. One fixed buffer in the module's memory
// carries bytes both ways; it keeps the memory at its first size, so views
// of it stay valid.
#include <zemrik/zemrik.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "app/command_line.h"
#include "app/progress.h"
#include "system/names.h"

namespace {

alignas(64) std::uint8_t staging[std::size_t(1) << 20];

// The longest name the rules below take. A file system's names are far
// shorter (255 bytes); the copies the rules make of a much longer one would
// outgrow the module's small heap, which cannot grow.
constexpr std::size_t kLongestNameTaken = std::size_t(1) << 16;

// The `size` bytes of the staging buffer from `from`.
std::string Given(std::size_t from, std::size_t size)
{
    return std::string(reinterpret_cast<const char*>(staging) + from, size);
}

// Puts `text` at the start of the staging buffer and returns its length, or
// -1 where it does not fit.
long Answer(const std::string& text)
{
    if (text.size() > sizeof staging)
        return -1;
    std::memcpy(staging, text.data(), text.size());
    return static_cast<long>(text.size());
}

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

// The names below are UTF-8 (WTF-8 where JavaScript's string holds half a
// pair) in the staging buffer, each at most kLongestNameTaken bytes (else
// the answer is -1); each answer replaces them there.

// The name the program gives its output when none is given, for an input
// named as the first `size` bytes: empty where encoding leaves no name. A
// browser hands the name the file has, so no trailing dots or spaces are
// dropped from it.
long zemrik_output_name(std::size_t size, int encode)
{
    if (size > kLongestNameTaken)
        return -1;
    RunOptions options;
    options.Decode = encode == 0;
    std::string typed = Given(0, size);
    options.InputName = {UpperCase(typed), typed};
    return Answer(DefaultOutputName(options, false).Path);
}

// A name as the program shows it.
long zemrik_shown_name(std::size_t size)
{
    if (size > kLongestNameTaken)
        return -1;
    return Answer(UpperCase(Given(0, size)));
}

// The banner line for an input named by the first `inputSize` bytes and an
// output named by the `outputSize` bytes after them.
long zemrik_banner(std::size_t inputSize, std::size_t outputSize)
{
    if (inputSize > kLongestNameTaken || outputSize > kLongestNameTaken)
        return -1;
    std::string input = Given(0, inputSize);
    std::string output = Given(inputSize, outputSize);
    return Answer(BannerText(UpperCase(input), UpperCase(output)));
}

// The frame with `stars` stars drawn (cut to the frame's cells).
long zemrik_frame(int stars)
{
    if (stars < 0)
        stars = 0;
    if (stars > kProgressCells)
        stars = kProgressCells;
    return Answer(FrameText(stars));
}

int zemrik_cells()
{
    return kProgressCells;
}

// The stars drawn once `done` of `size` bytes are converted. Doubles carry
// the sizes, whole up to 2^53 bytes, as JavaScript's numbers do.
int zemrik_stars(double done, double size)
{
    if (!(size >= 1) || !(done >= 0) || size > 9007199254740992.0)
        return 0;
    if (done > size)
        done = size;
    return StarsAfter(static_cast<std::int64_t>(done), static_cast<std::int64_t>(size));
}

// The longest name, in bytes, that the file systems the program writes to
// hold: a longer one it cannot create.
std::size_t zemrik_longest_name()
{
    return kLongestName;
}

}  // extern "C"
