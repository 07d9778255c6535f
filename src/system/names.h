#pragma once
// The names the program makes beside a user's file, and how a typed name is
// upper-cased: alike on every system, so said here once.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The ending of a recovery copy's name: the file's own name, then this.
inline constexpr std::string_view kRecoveryCopyEnding = ".zemrik-backup";

// What a temporary's name holds after the file's own name, before what
// makes it unique: no user file is named so by chance.
inline constexpr std::string_view kTemporaryMark = ".zemrik-";

// The longest name, in bytes, that the file systems the program writes to
// hold (Windows' 255 UTF-16 units hold at least this in UTF-8).
inline constexpr std::size_t kLongestName = 255;

// The FNV-1a checksum (32 bits) of a name's bytes, which a name shortened
// to fit kLongestName carries in place of what it lost.
std::uint32_t NameChecksum(std::string_view bytes);

// A name made beside a file called `name` (UTF-8, or WTF-8): `before`,
// `name` and `after`. Where that passes kLongestName bytes, `name` keeps only
// as many of its first characters as leave room for "~", the eight
// hexadecimal digits of its NameChecksum, and `after`: never half a
// character.
std::string NameBeside(std::string_view name, std::string_view before, std::string_view after);

// The name of the recovery copy beside a file called `name`: `name` and
// kRecoveryCopyEnding, shortened as NameBeside says.
std::string RecoveryCopyName(std::string_view name);

// The hidden name of a temporary beside a file called `name`: a dot, `name`,
// kTemporaryMark and `unique` (what tells one temporary from another),
// shortened as NameBeside says.
std::string TemporaryName(std::string_view name, std::string_view unique);

// `text` with a-z upper-cased; every other byte stays, so that no character
// of another script (nor a byte of one in UTF-8 or WTF-8) changes.
std::string UpperCase(std::string_view text);
