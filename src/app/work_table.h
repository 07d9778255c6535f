#pragma once
#include <cstdint>

#include <zemrik/zemrik.h>

// The program converts through the library's one fixed table (normal 8-bit
// text -> FF7 text) and its inverse, which the compiler works out from it
// (see <zemrik/zemrik.h>).
inline constexpr const zemrik::Table& EncodeTable = zemrik::kEncodeTable;

// The table the run applies, 256 entries; all zeros until BuildWorkTable
// has filled it for the run's direction. Aligned for the widest kernel's
// loads.
alignas(64) extern std::uint8_t WorkTable[256];

// Fills WorkTable for the run's direction: a copy of EncodeTable, or of its
// inverse when decoding. Both are built when the program is compiled, so the
// run applies exactly the library's constants.
void BuildWorkTable(bool decode);
