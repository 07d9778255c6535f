#include "system/linux/recovery_copy.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "system/errors.h"
#include "system/linux/attributes.h"
#include "system/linux/descriptors.h"
#include "system/names.h"

namespace {

// The path of what `fd` is open on, as the system knows it now (for
// messages and marks).
std::string PathOf(int fd)
{
    char path[4096];
    ssize_t n = readlink(ProcPath(fd).c_str(), path, sizeof path);
    if (n <= 0 || static_cast<std::size_t>(n) == sizeof path)
        return ".";
    return std::string(path, static_cast<std::size_t>(n));
}

std::string Join(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// Opens `name` in `folder` as it lies there: no link followed, nothing
// outside the folder, no other mount.
int OpenInFolderOnly(int folder, const std::string& name)
{
    struct open_how how = {};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV;
    int fd = static_cast<int>(syscall(SYS_openat2, folder, name.c_str(), &how, sizeof how));
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    // A kernel before openat2: a single name, not followed, on the folder's
    // own device.
    Descriptor entry(openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat at, in;
    if (entry.Fd < 0 || fstat(entry.Fd, &at) != 0 || fstat(folder, &in) != 0 || at.st_dev != in.st_dev)
        return -1;
    return std::exchange(entry.Fd, -1);
}

// The name of the copy the file's mark points to in `folder`, where the
// file there matches the mark; empty otherwise (no mark, a mark left by a
// kill before the copy was named, a mark someone else wrote).
std::string CopyTheMarkPointsTo(int file, int folder)
{
    char value[512];
    ssize_t n = getxattr(ProcPath(file).c_str(), kRecoveryMarkAttribute, value, sizeof value - 1);
    if (n <= 0)
        return {};
    value[n] = '\0';
    unsigned long long device = 0, inode = 0, owner = 0;
    int used = 0;
    if (std::sscanf(value, "%llu %llu %llu %n", &device, &inode, &owner, &used) != 3 || used <= 0 || used >= n)
        return {};
    std::string name(value + used, static_cast<std::size_t>(n - used));
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return {};
    Descriptor copy(OpenInFolderOnly(folder, name));
    struct stat st;
    if (copy.Fd < 0 || fstat(copy.Fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device ||
        st.st_ino != inode || st.st_uid != owner)
        return {};
    return name;
}

}  // namespace

std::string RecoveryCopyName(const std::string& name)
{
    return NameBeside(name, "", kRecoveryCopyEnding);
}

bool RecoveryCopyNameFree(int folder, const std::string& name)
{
    struct stat taken;
    return fstatat(folder, RecoveryCopyName(name).c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::string RecoveryCopyPath(int folder, const std::string& name)
{
    return Join(PathOf(folder), RecoveryCopyName(name));
}

std::string FindRecoveryCopy(int file, const struct stat& st, int folder, const std::string& name)
{
    std::string marked = CopyTheMarkPointsTo(file, folder);
    if (!marked.empty())
        return Join(PathOf(folder), marked);
    // Where the file system keeps no mark, the name beside the file tells;
    // a name anyone else put there does not.
    std::string copyName = RecoveryCopyName(name);
    struct stat copy;
    if (fstatat(folder, copyName.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(copy.st_mode) &&
        (copy.st_uid == st.st_uid || copy.st_uid == 0 || copy.st_uid == geteuid()))
        return RecoveryCopyPath(folder, name);
    return {};
}

std::string FindRecoveryCopyOf(int file, const struct stat& st)
{
    // Named only by a descriptor it was started with: its folder is the one
    // the system says it lies in now.
    std::string path = PathOf(file);
    std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos)
        return {};
    Descriptor folder(open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.Fd < 0)
        return {};
    return FindRecoveryCopy(file, st, folder.Fd, path.substr(slash + 1));
}

std::string RecoveryMark(const struct stat& copy, const std::string& name)
{
    char ids[96];
    std::snprintf(ids, sizeof ids, "%" PRIu64 " %" PRIu64 " %" PRIu64 " ", static_cast<std::uint64_t>(copy.st_dev),
                  static_cast<std::uint64_t>(copy.st_ino), static_cast<std::uint64_t>(copy.st_uid));
    return ids + name;
}
