#include "system/linux/file_status.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <unistd.h>

#include "system/digest.h"
#include "system/file_state.h"
#include "system/errors.h"
#include "system/read_cost.h"
#include "system/linux/descriptors.h"
#include "system/linux/system_calls.h"
#include "system/whole_file.h"

namespace {

long long Nanoseconds(const struct timespec& t)
{
    return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

FileState StateOf(const struct stat& st)
{
    FileState state;
    state.Volume = st.st_dev;
    state.Id[0] = st.st_ino;
    state.Size = st.st_size;
    state.Modified = Nanoseconds(st.st_mtim);
    state.Changed = Nanoseconds(st.st_ctim);
    return state;
}

bool SameFile(const struct stat& a, const struct stat& b)
{
    return SameFile(StateOf(a), StateOf(b));
}

bool Unchanged(const struct stat& now, const struct stat& then)
{
    return Unchanged(StateOf(now), StateOf(then));
}

namespace {

// How far past a tick to wait: the kernel stamps files from a clock that
// lags the one read here by up to one of its own ticks (a few milliseconds).
constexpr long long kSlack = 20'000'000;
// A clock finer than a second ticks every few milliseconds (the kernel's),
// or 10 ms (exFAT).
constexpr long long kFineTick = 20'000'000;
// The coarsest clock a Linux file system keeps is FAT's two seconds.
constexpr long long kWholeTick = 2'000'000'000;
// A read that costs nothing to speak of: a few milliseconds.
constexpr long long kCheapRead = 4'000'000;

}  // namespace

namespace {

// Nanoseconds until `st`'s times lie a window past now, 0 where they do
// already or lie further ahead than the window.
long long UntilPast(const struct stat& st, long long window)
{
    struct timespec clock;
    os.clock_gettime(CLOCK_REALTIME, &clock);
    long long now = Nanoseconds(clock), until = 0;
    for (long long at : {Nanoseconds(st.st_ctim), Nanoseconds(st.st_mtim)})
        if (at > now - window && at <= now + window)
            until = std::max(until, at + window - now);
    return until;
}

}  // namespace

long long UntilTimesTell(const struct stat& st)
{
    bool wholeSeconds = st.st_ctim.tv_nsec == 0 && st.st_mtim.tv_nsec == 0;
    return UntilPast(st, (wholeSeconds ? kWholeTick : kFineTick) + kSlack);
}

bool WaitUntilTimesTell(const struct stat& st, int reads, bool readable)
{
    long long wait = UntilTimesTell(st);
    if (wait <= 0 || (readable && !WaitingCostsLess(wait, st.st_size, reads)))
        return false;
    struct timespec left = {static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
    while (os.nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return true;
}

bool ContentMustTell(const struct stat& st, int reads, bool readable)
{
    return UntilTimesTell(st) > 0 ||
           (readable && ReadCost(st.st_size, reads) <= kCheapRead && UntilPast(st, kWholeTick + kSlack) > 0);
}

bool DigestFile(int fd, ContentDigest& digest)
{
    StartDigest(digest);
    std::int64_t length = 0;
    auto read = [fd](std::uint8_t* into, std::size_t size, std::int64_t offset) {
        return ReadSome(fd, into, size, offset);
    };
    auto take = [&digest](const std::uint8_t* data, std::size_t size, std::int64_t) {
        AddToDigest(digest, data, size);
        return true;
    };
    return ReadWholeFile(read, take, length);
}
