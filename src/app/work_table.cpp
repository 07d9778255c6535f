/*
 * Copies the library table for the run's direction into the shared 256-entry WorkTable.
 */
#include "app/work_table.h"

#include <algorithm>

alignas(64) std::uint8_t WorkTable[256] = {};

void BuildWorkTable(bool decode)
{
    const zemrik::Table& table = decode ? zemrik::kDecodeTable : EncodeTable;
    std::copy(table.begin(), table.end(), WorkTable);
}
