#include "system/linux/descriptors.h"

#include <memory>
#include <new>
#include <unistd.h>

#include "system/errors.h"
#include "system/piece.h"

Descriptor::~Descriptor()
{
    if (Fd >= 0)
        close(Fd);
}

bool Descriptor::Close()
{
    int fd = Fd;
    Fd = -1;
    return fd < 0 || close(fd) == 0 || Failed("close");
}

std::string ProcPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

std::int64_t ReadFully(int fd, std::uint8_t* into, std::size_t want)
{
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = RetryInterrupted([&] { return read(fd, into + got, want - got); });
        if (n < 0) {
            Failed("read");
            return -1;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = RetryInterrupted([&] { return write(fd, data, size); });
        if (n <= 0)
            return Failed("write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAt(int fd, std::int64_t offset, std::uint8_t* into, std::size_t size)
{
    while (size > 0) {
        ssize_t n = RetryInterrupted([&] { return pread(fd, into, size, offset); });
        if (n < 0)
            return Failed("pread");
        if (n == 0)
            return FailedBecause("pread", "it ended early");
        into += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAt(int fd, std::int64_t offset, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = RetryInterrupted([&] { return pwrite(fd, data, size, offset); });
        if (n <= 0)
            return Failed("pwrite");
        data += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FlushFolder(int folder, int file)
{
    if (folder >= 0)
        return fsync(folder) == 0 || Failed("fsync");
    return syncfs(file) == 0 || Failed("syncfs");
}

bool CopyWholeFile(int from, int to)
{
    if (lseek(from, 0, SEEK_SET) != 0 || lseek(to, 0, SEEK_SET) != 0)
        return Failed("lseek");
    // Files are copied in the same pieces as they are converted.
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!chunk)
        return FailedBecause("allocate", "out of memory");
    off_t length = 0;
    for (;;) {
        std::int64_t n = ReadFully(from, chunk.get(), kPieceSize);
        if (n < 0 || !WriteAll(to, chunk.get(), static_cast<std::size_t>(n)))
            return false;
        length += n;
        if (static_cast<std::size_t>(n) < kPieceSize)
            return ftruncate(to, length) == 0 || Failed("ftruncate");
    }
}
