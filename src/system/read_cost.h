#pragma once
// A file changed a moment ago cannot yet tell a later change by its times:
// the run either waits until they can or reads the file to digest its
// content. One rule for every system says which costs less.

// What reading a byte is taken to cost, in nanoseconds: about a GiB a
// second, the page cache's speed on a slow machine, or a fast disk's.
inline constexpr long long kReadCostPerByte = 1;

// What reading a file of `size` bytes `reads` times is taken to cost, in
// nanoseconds.
inline constexpr long long ReadCost(long long size, int reads)
{
    return size * reads * kReadCostPerByte;
}

// Whether waiting `waitNanoseconds` costs no more than reading the file.
inline constexpr bool WaitingCostsLess(long long waitNanoseconds, long long size, int reads)
{
    return waitNanoseconds <= ReadCost(size, reads);
}
