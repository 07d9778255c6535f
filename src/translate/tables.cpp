/*
 * Points WorkTable at one of the library's two tables; nothing is copied or computed.
 */
#include "translate/tables.h"

namespace {

constexpr zemrik::Table kNoTable{};

}  // namespace

const std::uint8_t* WorkTable = kNoTable.data();

void BuildWorkTable(bool Decode)
{
    WorkTable = (Decode ? zemrik::kDecodeTable : zemrik::kEncodeTable).data();
}
