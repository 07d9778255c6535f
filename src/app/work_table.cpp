#include "app/work_table.h"

namespace {

constexpr zemrik::Table kNoTable{};

}  // namespace

const std::uint8_t* WorkTable = kNoTable.data();

void BuildWorkTable(bool decode)
{
    WorkTable = (decode ? zemrik::kDecodeTable : EncodeTable).data();
}
