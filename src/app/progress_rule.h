#pragma once
// When a star is due, the whole rule in one place. The conversion reports
// its position at every multiple of 1024 bytes it passes (never at the end
// of a last, partial KiB), and each report brings the bar up to
// position * 50 / size stars, rounded down. So a file under 1 KiB shows no
// star, and the bar fills only when the size is a multiple of 1 KiB.
#include <cstdint>

inline constexpr std::int64_t kProgressStep = 1024;
inline constexpr int kProgressCells = 50;

// The stars due at `position` of `size` bytes (0 < position <= size).
// Integer arithmetic only: floating point rounds some exact quotients down
// by one (29696 of 51200 would give 28 stars, not 29). The product needs
// more than 64 bits for the largest sizes.
inline std::int32_t StarsDue(std::int64_t position, std::int64_t size)
{
    auto product = static_cast<unsigned __int128>(position) * kProgressCells;
    return static_cast<std::int32_t>(product / static_cast<unsigned __int128>(size));
}

// The stars drawn once the first `done` of `size` bytes are converted:
// those due at the last multiple of kProgressStep passed, none before the
// first.
inline std::int32_t StarsAfter(std::int64_t done, std::int64_t size)
{
    std::int64_t passed = done - done % kProgressStep;
    return passed <= 0 ? 0 : StarsDue(passed, size);
}

// Calls `report(position)` for every multiple of kProgressStep in
// (from, to], in order.
template <class Report>
void ForEachProgressStep(std::int64_t from, std::int64_t to, Report report)
{
    for (std::int64_t next = (from / kProgressStep + 1) * kProgressStep; next <= to; next += kProgressStep)
        report(next);
}
