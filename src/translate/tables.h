#pragma once
#include <cstdint>

#include <zemrik/zemrik.h>

// The program converts through the library's two tables: the one fixed table
// (normal 8-bit text -> FF7 text) and its inverse, which the compiler works
// out from it (see <zemrik/zemrik.h>).
inline constexpr const zemrik::Table& EncodeTable = zemrik::kEncodeTable;

// The table the run applies, 256 entries; all zeros until BuildWorkTable
// points it at the table for the run's direction.
extern const std::uint8_t* WorkTable;

// Chooses WorkTable for the run's direction: the encode table itself, or its
// inverse when decoding. Nothing is computed at run time.
void BuildWorkTable(bool Decode);
