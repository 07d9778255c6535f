#pragma once
#include <cstdint>

#include <zemrik/zemrik.h>

// The program converts through the library's one fixed table (normal 8-bit
// text -> FF7 text) and its inverse, which the compiler works out from it
// (see <zemrik/zemrik.h>).
inline constexpr const zemrik::Table& EncodeTable = zemrik::kEncodeTable;

// The table the run applies, 256 entries; all zeros until BuildWorkTable
// has set it for the run's direction.
extern const std::uint8_t* WorkTable;

// Sets WorkTable for the run's direction. Its table is built when the
// program is compiled, not at run time: this points WorkTable at
// EncodeTable, or at its inverse when decoding, so that the program applies
// exactly the library's constants.
void BuildWorkTable(bool decode);
