#pragma once
// Descriptors: closed however a scope is left, read and written whole, a
// system call retried when a signal cuts it short, a folder's names flushed.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

// Makes a system call again for as long as a signal cuts it short (EINTR),
// and returns what it then returned: the one place an interrupted call is
// retried. Async-signal-safe where `call` is.
template <typename Call>
auto RetryInterrupted(Call call)
{
    for (;;) {
        auto result = call();
        if (!(result < 0 && errno == EINTR))
            return result;
    }
}

// Closes the descriptor however the scope is left.
struct Descriptor {
    int Fd = -1;
    Descriptor() = default;
    explicit Descriptor(int fd) : Fd(fd) {}
    Descriptor(Descriptor&& other) noexcept : Fd(other.Fd) { other.Fd = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept
    {
        std::swap(Fd, other.Fd);
        return *this;
    }
    ~Descriptor();
    // Closes now; false when the system reports a failure (a delayed write
    // error on some file systems).
    bool Close();
};

// Reads until `want` bytes are in or the input ends; returns the count read,
// or -1 on a failure.
std::int64_t ReadFully(int fd, std::uint8_t* into, std::size_t want);

// Writes all of `data`; false on any failure (a full disk, an I/O error, a
// file past the size limit).
bool WriteAll(int fd, const std::uint8_t* data, std::size_t size);

// Reads at most `size` bytes at `offset`, leaving the file position alone:
// the count read, 0 at the end, or -1 on a failure.
std::int64_t ReadSome(int fd, std::uint8_t* into, std::size_t size, std::int64_t offset);

// The same at a given offset, leaving the file position alone; false
// unless all `size` bytes were read or written.
bool ReadAt(int fd, std::int64_t offset, std::uint8_t* into, std::size_t size);
bool WriteAt(int fd, std::int64_t offset, const std::uint8_t* data, std::size_t size);

// Flushes a folder's names: the folder itself where it could be opened for
// reading (`folder` >= 0), else (a folder that may be written but not
// read) the whole file system it is on, through `file`, any file open
// there. False when the system cannot say it is done.
bool FlushFolder(int folder, int file);

// Copies everything from `from` to `to`, both from their start, and cuts
// `to` to the length copied.
bool CopyWholeFile(int from, int to);

// A path to what the program's descriptor `fd` is open on, through /proc.
std::string ProcPath(int fd);
