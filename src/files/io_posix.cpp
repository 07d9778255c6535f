#include "files/io_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/piece.h"

namespace {

struct StandIn {
    bool Given = false;
    dev_t Device = 0;
    ino_t Inode = 0;
};
StandIn standIns[3];
std::vector<int> startedWith;  // sorted

void NoteStartingDescriptors()
{
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        // No /proc to list them: ask for each number a shell would pass on.
        for (int fd = 0; fd < 1024; ++fd)
            if (fcntl(fd, F_GETFD) != -1)
                startedWith.push_back(fd);
        return;
    }
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        if (*end == '\0' && end != entry->d_name && fd != dirfd(fds))
            startedWith.push_back(static_cast<int>(fd));
    }
    closedir(fds);
    std::sort(startedWith.begin(), startedWith.end());
}

}  // namespace

Descriptor::~Descriptor()
{
    if (Fd >= 0)
        close(Fd);
}

bool Descriptor::Close()
{
    int fd = Fd;
    Fd = -1;
    return fd < 0 || close(fd) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string ProcPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

std::int64_t ReadFully(int fd, std::uint8_t* into, std::size_t want)
{
    std::size_t got = 0;
    while (got < want) {
        ssize_t n = read(fd, into + got, want - got);
        if (n < 0) {
            if (errno == EINTR)
                continue;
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
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAt(int fd, std::int64_t offset, std::uint8_t* into, std::size_t size)
{
    while (size > 0) {
        ssize_t n = pread(fd, into, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        into += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool WriteAt(int fd, std::int64_t offset, const std::uint8_t* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        offset += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool FlushFolder(int fd)
{
    return fd < 0 || fsync(fd) == 0;
}

bool CopyWholeFile(int from, int to)
{
    if (lseek(from, 0, SEEK_SET) != 0 || lseek(to, 0, SEEK_SET) != 0)
        return false;
    // Files are copied in the same pieces as they are converted.
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!chunk)
        return false;
    off_t length = 0;
    for (;;) {
        std::int64_t n = ReadFully(from, chunk.get(), kPieceSize);
        if (n < 0 || !WriteAll(to, chunk.get(), static_cast<std::size_t>(n)))
            return false;
        length += n;
        if (static_cast<std::size_t>(n) < kPieceSize)
            return ftruncate(to, length) == 0;
    }
}

void ProvideMissingStandardStreams()
{
    NoteStartingDescriptors();
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open and memfd_create take the lowest free number: this one.
        int standIn = memfd_create("missing standard stream", 0);
        if (standIn < 0)
            standIn = open("/dev/null", O_RDWR);
        struct stat st;
        if (standIn == fd && fstat(fd, &st) == 0)
            standIns[fd] = {true, st.st_dev, st.st_ino};
    }
}

bool StartedWithDescriptor(int fd)
{
    return std::binary_search(startedWith.begin(), startedWith.end(), fd);
}

bool IsMissingStreamStandIn(const struct stat& st)
{
    for (const StandIn& standIn : standIns)
        if (standIn.Given && standIn.Device == st.st_dev && standIn.Inode == st.st_ino)
            return true;
    return false;
}
