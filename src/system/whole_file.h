#pragma once
// A whole file read from its start to its end, a piece at a time: the one
// loop that copying a file and digesting one share, on every system.
#include <cstddef>
#include <cstdint>
#include <functional>

// Reads `size` bytes or fewer at `offset` into `into`: the count read, 0 at
// the file's end, -1 on a failure, its cause noted (system/errors.h).
using ReadPiece = std::function<std::int64_t(std::uint8_t* into, std::size_t size, std::int64_t offset)>;
// Takes the piece read at `offset`; false on a failure, its cause noted.
using TakePiece = std::function<bool(const std::uint8_t* data, std::size_t size, std::int64_t offset)>;

// Hands every piece of the file to `take`, in order, and sets `length` to
// the bytes read; false when reading, taking or the memory for a piece
// failed, the cause noted.
bool ReadWholeFile(const ReadPiece& read, const TakePiece& take, std::int64_t& length);
