/*
 * Wraps reads and writes on raw descriptors, retrying each through RetryInterrupted when a signal
 * cuts it short. Failures are noted through Failed, which records errno under the call's name and
 * returns false, so a caller can return its result directly. The pread and pwrite forms leave the
 * file position alone, while CopyWholeFile rewinds both descriptors and streams through
 * ReadWholeFile.
 */
#include "system/linux/descriptors.h"

#include <unistd.h>

#include "system/errors.h"
#include "system/linux/system_calls.h"
#include "system/whole_file.h"

Descriptor::~Descriptor()
{
    if (Fd >= 0)
        os.close(Fd);
}

bool Descriptor::Close()
{
    // Cleared before closing, so the destructor never closes this number again, even after a
    // failed close.
    int fd = Fd;
    Fd = -1;
    return fd < 0 || os.close(fd) == 0 || Failed("close");
}

std::string ProcPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

std::int64_t ReadFully(int fd, std::uint8_t* into, std::size_t want)
{
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = RetryInterrupted([&] { return os.read(fd, into + got, want - got); });
        if (n < 0) {
            Failed("read");
            return -1;
        }
        // End of input: the short count tells the caller how much arrived.
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<std::int64_t>(got);
}

bool WriteAll(int fd, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = RetryInterrupted([&] { return os.write(fd, data, size); });
        // A write of 0 bytes is taken as a failure too, so the loop cannot spin.
        if (n <= 0)
            return Failed("write");
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::int64_t ReadSome(int fd, std::uint8_t* into, std::size_t size, std::int64_t offset)
{
    ssize_t n = RetryInterrupted([&] { return os.pread(fd, into, size, offset); });
    return n >= 0 ? n : (Failed("pread"), -1);
}

bool ReadAt(int fd, std::int64_t offset, std::uint8_t* into, std::size_t size)
{
    while (size > 0) {
        ssize_t n = RetryInterrupted([&] { return os.pread(fd, into, size, offset); });
        if (n < 0)
            return Failed("pread");
        // End of file before `size` bytes is a failure here, unlike ReadSome's 0.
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
        ssize_t n = RetryInterrupted([&] { return os.pwrite(fd, data, size, offset); });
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
        return os.fsync(folder) == 0 || Failed("fsync");
    return os.syncfs(file) == 0 || Failed("syncfs");
}

bool CopyWholeFile(int from, int to)
{
    if (os.lseek(from, 0, SEEK_SET) != 0 || os.lseek(to, 0, SEEK_SET) != 0)
        return Failed("lseek");
    auto read = [from](std::uint8_t* into, std::size_t size, std::int64_t) { return ReadFully(from, into, size); };
    auto write = [to](const std::uint8_t* data, std::size_t size, std::int64_t) { return WriteAll(to, data, size); };
    std::int64_t length = 0;
    // Cutting to the copied length drops any older tail: 100 bytes in `to`, 60 copied, leaves 60.
    return ReadWholeFile(read, write, length) && (os.ftruncate(to, length) == 0 || Failed("ftruncate"));
}
