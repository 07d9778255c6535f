#include "system/program.h"

std::string ProgramFileName(const char* argument0, std::string_view separators)
{
    std::string_view path = argument0 != nullptr ? argument0 : "";
    std::size_t cut = path.find_last_of(separators);
    if (cut != std::string_view::npos)
        path.remove_prefix(cut + 1);
    return path.empty() ? std::string("zemrik") : std::string(path);
}
