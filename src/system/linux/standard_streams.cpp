#include "system/linux/standard_streams.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "system/linux/system_calls.h"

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
    DIR* fds = os.opendir("/proc/self/fd");
    if (fds == nullptr) {
        // No /proc to list them: ask for each number a shell would pass on.
        for (int fd = 0; fd < 1024; ++fd)
            if (os.fcntl(fd, F_GETFD, 0) != -1)
                startedWith.push_back(fd);
        return;
    }
    while (const dirent* entry = os.readdir(fds)) {
        char* end = nullptr;
        long fd = std::strtol(entry->d_name, &end, 10);
        // For "." strtol parses nothing and leaves end at the name, which would otherwise pass as
        // descriptor 0; the listing's own descriptor is skipped too.
        if (*end == '\0' && end != entry->d_name && fd != dirfd(fds))
            startedWith.push_back(static_cast<int>(fd));
    }
    os.closedir(fds);
    std::sort(startedWith.begin(), startedWith.end());
}

}  // namespace

void ProvideMissingStandardStreams()
{
    NoteStartingDescriptors();
    for (int fd = 0; fd <= 2; ++fd) {
        // Only EBADF means the stream is closed; any other failure leaves that number alone.
        if (os.fcntl(fd, F_GETFD, 0) != -1 || errno != EBADF)
            continue;
        // open and memfd_create take the lowest free number: this one.
        int standIn = os.memfd_create("missing standard stream", 0);
        if (standIn < 0)
            standIn = os.open("/dev/null", O_RDWR, 0);
        struct stat st;
        // Noted only if it landed on this number; when both opens fail (-1), nothing is recorded.
        if (standIn == fd && os.fstat(fd, &st) == 0)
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
