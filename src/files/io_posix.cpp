#include "files/io_posix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files/digest.h"
#include "files/piece.h"

namespace {

struct StandIn {
    bool Given = false;
    dev_t Device = 0;
    ino_t Inode = 0;
};
StandIn standIns[3];
// Kept sorted so StartedWithDescriptor can use a binary search; the fallback loop fills it in
// ascending order already.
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
        // Only names made wholly of digits count: "." and ".." leave end at the name's start. The
        // descriptor opendir itself holds is left out.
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
    // Fd is cleared before close, so the destructor never closes it a second time, even when close
    // fails; an empty Descriptor counts as closed.
    Fd = -1;
    return fd < 0 || close(fd) == 0;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Unchanged(const struct stat& now, const struct stat& then)
{
    // The change time moves on any write or change of attributes, so it is compared to the
    // nanosecond.
    return SameFile(now, then) && now.st_size == then.st_size && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

bool ChangedWithinATick(const struct stat& st)
{
    // The coarsest clock a Linux file system keeps is FAT's two seconds.
    constexpr long long kTick = 2'000'000'000;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    auto nanoseconds = [](const struct timespec& t) {
        return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    // The later of the two times is taken, so a time set into the future also counts. Example: a
    // file changed 1.5 s ago gives changed > now - 2 s, true.
    long long changed = std::max(nanoseconds(st.st_ctim), nanoseconds(st.st_mtim));
    long long at = nanoseconds(now);
    return changed > at - kTick;
}

bool DigestFile(int fd, ContentDigest& digest)
{
    std::unique_ptr<std::uint8_t[]> chunk(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!chunk)
        return false;
    StartDigest(digest);
    for (std::int64_t offset = 0;;) {
        // pread from an explicit offset leaves the file position untouched; a read of 0 bytes is
        // the end of the content.
        ssize_t n = pread(fd, chunk.get(), kPieceSize, offset);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        AddToDigest(digest, chunk.get(), static_cast<std::size_t>(n));
        offset += n;
    }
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
        // A short count is returned only when the input ends; -1 only on an error other than
        // EINTR.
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
        // A write of 0 bytes counts as a failure, so the loop cannot spin without progress.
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
        // Reaching the end of the file before `size` bytes are in also fails.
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

bool FlushFolder(int folder, int file)
{
    return folder >= 0 ? fsync(folder) == 0 : syncfs(file) == 0;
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
        // Stops at the first piece shorter than kPieceSize. Example: 2.5 pieces give two full
        // reads, then a half one, and `to` is cut to 2.5 × kPieceSize; an exact multiple ends on a
        // read of 0, whose empty write succeeds. The cut drops any old bytes past the copied
        // length.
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
