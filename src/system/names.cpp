#include "system/names.h"

#include <cinttypes>
#include <cstdio>

std::uint32_t NameChecksum(std::string_view bytes)
{
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

std::string UpperCase(std::string_view text)
{
    std::string upper(text);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

std::string NameBeside(std::string_view name, std::string_view before, std::string_view after)
{
    std::string made = std::string(before) + std::string(name) + std::string(after);
    if (made.size() <= kLongestName)
        return made;
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "~%08" PRIx32, NameChecksum(name));
    std::size_t room = kLongestName - before.size() - after.size() - (sizeof "~12345678" - 1);
    std::size_t keep = room < name.size() ? room : name.size();
    // A character's later bytes (10xxxxxx) stay with its first.
    while (keep > 0 && keep < name.size() && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80)
        --keep;
    return std::string(before) + std::string(name.substr(0, keep)) + checksum + std::string(after);
}

std::string TemporaryName(std::string_view name, std::string_view unique)
{
    return NameBeside(name, ".", std::string(kTemporaryMark) + std::string(unique));
}

std::string RecoveryCopyName(std::string_view name)
{
    return NameBeside(name, "", kRecoveryCopyEnding);
}
