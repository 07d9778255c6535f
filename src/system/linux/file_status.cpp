#include "system/linux/file_status.h"

#include <algorithm>
#include <ctime>
#include <memory>
#include <new>
#include <unistd.h>

#include "system/digest.h"
#include "system/linux/descriptors.h"
#include "system/piece.h"

bool SameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool Unchanged(const struct stat& now, const struct stat& then)
{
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
        ssize_t n = RetryInterrupted([&] { return pread(fd, chunk.get(), kPieceSize, offset); });
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        AddToDigest(digest, chunk.get(), static_cast<std::size_t>(n));
        offset += n;
    }
}
