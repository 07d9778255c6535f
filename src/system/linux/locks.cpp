#include "system/linux/locks.h"

#include <cerrno>
#include <ctime>
#include <sys/file.h>

namespace {

long long MillisecondsNow()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

bool LockWithin(int fd, int operation)
{
    // Asked for without waiting, again and again: a blocking flock could
    // only be cut short by a signal, and the signals are the user's.
    const long long deadline = MillisecondsNow() + kLockWaitMilliseconds;
    for (int pause = 1;; pause = pause < 50 ? pause * 2 : 50) {
        if (flock(fd, operation | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return true;  // a file system without such locks: nothing to honour
        if (MillisecondsNow() >= deadline)
            return false;
        struct timespec wait = {0, pause * 1000000L};
        nanosleep(&wait, nullptr);
    }
}
