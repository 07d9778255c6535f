#include "system/linux/temporary.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "system/errors.h"
#include "system/linux/capabilities.h"
#include "system/linux/signals.h"
#include "system/linux/system_calls.h"
#include "system/names.h"

namespace {

// Called with the signals blocked.
void Register(TemporaryFile& temporary)
{
    temporary.Slot = NoteNamedTemporary(temporary.Folder, temporary.Name.c_str());
}

// Called with the signals blocked.
void Unregister(TemporaryFile& temporary)
{
    ForgetNamedTemporary(temporary.Slot);
    temporary.Slot = -1;
}

// A hidden name beside `base` that no user file would have, made unique by
// six random letters.
std::string HiddenName(const std::string& base)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::array<unsigned char, 6> random{};
    if (os.getrandom(random.data(), random.size(), GRND_NONBLOCK) != static_cast<ssize_t>(random.size())) {
        struct timespec now;
        os.clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(os.getpid()) << 20);
        for (auto& r : random) {
            r = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ul + 1442695040888963407ul;
        }
    }
    std::string unique;
    for (unsigned char r : random)
        unique += letters[r % (sizeof letters - 1)];
    return TemporaryName(base, unique);
}

// Where the system has /proc, a nameless file can be given a name by anyone
// who may write the folder; elsewhere only by a process that holds
// CAP_DAC_READ_SEARCH (root's user ID alone is not enough).
bool CanNameUnnamedFiles()
{
    return os.access("/proc/self/fd", X_OK) == 0 || HoldsCapability(CAP_DAC_READ_SEARCH);
}

// Gives the unnamed file open as `fd` the name `name` in `folder`, which
// must not be taken. Through /proc anyone who may write the folder can;
// without it, only a privileged process. A failure leaves errno as the call
// that tells left it: a name taken is EEXIST, whatever the other way would
// have said.
bool LinkUnnamed(int fd, int folder, const std::string& name)
{
    if (os.linkat(AT_FDCWD, ProcPath(fd).c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    int throughProc = errno;
    if (throughProc == EEXIST)
        return false;
    if (os.linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0)
        return true;
    // Without /proc (ENOENT) the other way's own error tells; with it, the
    // other way fails only for want of the privilege it needs.
    if (throughProc != ENOENT)
        errno = throughProc;
    return false;
}

// Tries `take(name)` with fresh hidden names derived from `base` until one
// is free; the name taken is then the temporary file's, known to the signal
// handler from the same moment.
// `take` fails leaving errno as its call left it; `operation` names that
// call in the cause noted.
template <class Take>
bool TakeHiddenName(TemporaryFile& temporary, const std::string& base, const char* operation, Take take)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = HiddenName(base);
        InterruptsHeld held;
        if (take(name)) {
            temporary.Name = name;
            Register(temporary);
            return true;
        }
        if (errno != EEXIST)
            return Failed(operation);
    }
    return Failed(operation);
}

}  // namespace

// Nothing is left to tell of a failure here: the save has ended, and what
// it still holds is let go of, its name first.
TemporaryFile::~TemporaryFile()
{
    if (!Name.empty()) {
        InterruptsHeld held;
        os.unlinkat(Folder, Name.c_str(), 0);
        Unregister(*this);
    }
    File.Close();
}

bool CreateTemporary(int folder, const std::string& base, mode_t mode, TemporaryFile& temporary)
{
    InstallCleanupHandlers();
    temporary.Folder = folder;
    if (CanNameUnnamedFiles()) {
        int fd = os.openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
        if (fd >= 0) {
            temporary.File.Fd = fd;
            return true;
        }
    }
    return TakeHiddenName(temporary, base, "open", [&](const std::string& name) {
        int fd = os.openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        temporary.File.Fd = fd;
        return fd >= 0;
    });
}

bool NameTemporary(TemporaryFile& temporary, const std::string& base)
{
    if (!temporary.Name.empty())
        return true;
    return TakeHiddenName(temporary, base, "link", [&](const std::string& name) {
        return LinkUnnamed(temporary.File.Fd, temporary.Folder, name);
    });
}

void LetGoOf(TemporaryFile& temporary)
{
    InterruptsHeld held;
    temporary.Name.clear();
    Unregister(temporary);
}

bool PlaceTemporary(TemporaryFile& temporary, const std::string& name)
{
    InterruptsHeld held;
    int folder = temporary.Folder;
    if (temporary.Name.empty())
        return LinkUnnamed(temporary.File.Fd, folder, name) || Failed("link");
    if (os.renameat2(folder, temporary.Name.c_str(), folder, name.c_str(), RENAME_NOREPLACE) != 0) {
        // A file system without that flag: a link never replaces either.
        if (errno != EINVAL)
            return Failed("rename");
        if (os.linkat(folder, temporary.Name.c_str(), folder, name.c_str(), 0) != 0)
            return Failed("link");
        // The file has its new name. Where its hidden one cannot go now, it
        // stays ours, to be removed with the save (or by the signal handler).
        if (os.unlinkat(folder, temporary.Name.c_str(), 0) != 0)
            return true;
    }
    LetGoOf(temporary);
    return true;
}
