#include "system/whole_file.h"

#include <memory>
#include <new>

#include "system/errors.h"
#include "system/piece.h"

bool ReadWholeFile(const ReadPiece& read, const TakePiece& take, std::int64_t& length)
{
    // In the same pieces as the file is converted.
    std::unique_ptr<std::uint8_t[]> piece(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!piece)
        return FailedBecause("allocate", "out of memory");
    for (length = 0;;) {
        std::int64_t n = read(piece.get(), kPieceSize, length);
        if (n <= 0)
            return n == 0;
        if (!take(piece.get(), static_cast<std::size_t>(n), length))
            return false;
        length += n;
    }
}
