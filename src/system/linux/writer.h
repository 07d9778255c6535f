#pragma once
// Writes pieces to a file on a thread of its own, so that reading and
// translating the next piece overlaps writing this one: on two cores that
// beats doing both in turn (bench/compare.sh).
//
// Where the file system takes direct writes, whole blocks go straight to the
// disk (O_DIRECT): the disk is busy from the first piece on, instead of only
// once the page cache has filled, and the file's bytes are not copied into
// the cache on the way. The tail that does not fill a block, and every piece
// on a file system that refuses direct writes, go through the page cache.
// The descriptor is handed back as it came, without O_DIRECT, so
// that the steps after (a flush, a copy read back) see an ordinary file.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

struct BackgroundWriter;

// The two system calls the writer makes, so that a test can refuse or fail
// either: write(2), and fcntl(2) with F_GETFL or F_SETFL.
struct WriterCalls {
    ssize_t (*Write)(int fd, const void* data, std::size_t size);
    int (*Control)(int fd, int command, int flags);
};
WriterCalls SystemWriterCalls();

// Starts the thread, with a few pieces of `pieceSize` bytes to pass between
// the two, and asks for direct writes to `fd`. Null when no thread or memory
// can be had: then write in line.
BackgroundWriter* StartBackgroundWriter(int fd, std::size_t pieceSize, WriterCalls calls = SystemWriterCalls());

// A piece free to be filled; waits for one if all are being written.
std::uint8_t* FreePiece(BackgroundWriter& writer);

// Hands over `size` bytes at `piece` (from FreePiece) to be written in turn.
// False once any write has failed; later pieces are then dropped.
bool QueuePiece(BackgroundWriter& writer, std::uint8_t* piece, std::size_t size);

// Waits until everything handed over is written, ends the thread, frees the
// pieces and clears O_DIRECT again. False when any write failed, or the
// descriptor could not be given back as it came.
bool StopBackgroundWriter(BackgroundWriter* writer);
