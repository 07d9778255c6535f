#include "system/linux/recovery_copy.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utility>

#include "system/errors.h"
#include "system/linux/attributes.h"
#include "system/linux/descriptors.h"
#include "system/linux/system_calls.h"
#include "system/names.h"

namespace {

enum class Lookup { None, Found, Failed };

// The path of what `fd` is open on, as the system knows it now (for
// messages and marks).
std::string PathOf(int fd)
{
    char path[4096];
    ssize_t n = os.readlink(ProcPath(fd).c_str(), path, sizeof path);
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
    int fd = os.openat2(folder, name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != ENOSYS)
        return fd;
    // A kernel before openat2: a single name, not followed, on the folder's
    // own device.
    Descriptor entry(os.openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat at, in;
    if (entry.Fd < 0 || os.fstat(entry.Fd, &at) != 0 || os.fstat(folder, &in) != 0)
        return -1;
    if (S_ISLNK(at.st_mode) || at.st_dev != in.st_dev) {
        errno = S_ISLNK(at.st_mode) ? ELOOP : EXDEV;
        return -1;
    }
    return std::exchange(entry.Fd, -1);
}

// Reads a decimal number of at most 20 digits from `at`, followed by one
// blank; false for anything else.
bool TakeNumber(const char*& at, const char* end, unsigned long long& number)
{
    number = 0;
    const char* start = at;
    for (; at < end && *at >= '0' && *at <= '9'; ++at) {
        unsigned digit = static_cast<unsigned>(*at - '0');
        if (number > (~0ull - digit) / 10)
            return false;
        number = number * 10 + digit;
    }
    if (at == start || at == end || *at != ' ')
        return false;
    ++at;
    return true;
}

// The name of the copy the file's mark points to in `folder`, where the
// file there matches the mark. Nothing (Lookup::None) where the file has no
// mark, or one that matches nothing there (left by a kill before the copy
// was named, or one someone else wrote). A mark that does not read back as
// one, or a lookup that fails, tells nothing: Lookup::Failed, its cause
// noted.
Lookup CopyTheMarkPointsTo(int file, int folder, std::string& name)
{
    char value[512];
    ssize_t n = os.fgetxattr(file, kRecoveryMarkAttribute, value, sizeof value);
    if (n < 0 && errno == EBADF)  // an O_PATH descriptor
        n = os.getxattr(ProcPath(file).c_str(), kRecoveryMarkAttribute, value, sizeof value);
    if (n < 0 && errno == EACCES) {
        // A file this user may write but not read (0200): the names of its
        // attributes, which need no leave to read it, tell whether it has
        // a mark at all.
        bool marked = false;
        if (!HasAttributeNamed(file, kRecoveryMarkAttribute, marked)) {
            Failed("listxattr");
            return Lookup::Failed;
        }
        if (!marked)
            return Lookup::None;
        FailedBecause("getxattr", "its recovery mark cannot be read");
        return Lookup::Failed;
    }
    if (n < 0) {
        if (errno == ENODATA || errno == ENOTSUP)
            return Lookup::None;
        Failed("getxattr");
        return Lookup::Failed;
    }
    unsigned long long device = 0, inode = 0, owner = 0;
    if (!ParseRecoveryMark(std::string(value, static_cast<std::size_t>(n)), device, inode, owner, name)) {
        FailedBecause("getxattr", "its recovery mark does not read back as one");
        return Lookup::Failed;
    }
    // Never a path, never the folder itself or its parent.
    if (name.find('/') != std::string::npos || name == "." || name == "..")
        return Lookup::None;
    Descriptor copy(OpenInFolderOnly(folder, name));
    if (copy.Fd < 0) {
        // Nothing there, a link, another mount: not the copy. Anything else
        // (too many open files, no memory) tells nothing.
        if (errno == ENOENT || errno == ELOOP || errno == EXDEV)
            return Lookup::None;
        Failed("open");
        return Lookup::Failed;
    }
    struct stat st;
    if (os.fstat(copy.Fd, &st) != 0) {
        Failed("fstat");
        return Lookup::Failed;
    }
    if (!S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode || st.st_uid != owner)
        return Lookup::None;
    return Lookup::Found;
}

}  // namespace

bool RecoveryCopyNameFree(int folder, const std::string& name)
{
    struct stat taken;
    return os.fstatat(folder, RecoveryCopyName(name).c_str(), &taken, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

std::string RecoveryCopyPath(int folder, const std::string& name)
{
    return Join(PathOf(folder), RecoveryCopyName(name));
}

RecoveryCopyLookup FindRecoveryCopy(int file, const struct stat& st, int folder, const std::string& name)
{
    std::string marked;
    switch (CopyTheMarkPointsTo(file, folder, marked)) {
    case Lookup::Found:
        return {false, Join(PathOf(folder), marked)};
    case Lookup::Failed:
        return {true, Join(PathOf(folder), name)};  // nothing could tell: not guessed
    case Lookup::None:
        break;
    }
    // Where the file system keeps no mark, the name beside the file tells;
    // a name anyone else put there does not.
    std::string copyName = RecoveryCopyName(name);
    struct stat copy;
    if (os.fstatat(folder, copyName.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return {};
        Failed("stat");
        return {true, Join(PathOf(folder), name)};
    }
    if (S_ISREG(copy.st_mode) && (copy.st_uid == st.st_uid || copy.st_uid == 0 || copy.st_uid == os.geteuid()))
        return {false, RecoveryCopyPath(folder, name)};
    return {};
}

RecoveryCopyLookup FindRecoveryCopyOf(int file, const struct stat& st)
{
    // A file with no name left has no copy beside it.
    if (st.st_nlink == 0)
        return {};
    // Named only by a descriptor it was started with: its folder is the one
    // the system says it lies in now. Where it cannot say, nothing tells.
    char link[4096];
    ssize_t n = os.readlink(ProcPath(file).c_str(), link, sizeof link);
    if (n < 0) {
        Failed("readlink");
        return {true, "/proc/self/fd/" + std::to_string(file)};
    }
    std::string path = static_cast<std::size_t>(n) < sizeof link ? std::string(link, std::size_t(n)) : "";
    std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos) {
        FailedBecause("readlink", "the folder it lies in cannot be told");
        return {true, "/proc/self/fd/" + std::to_string(file)};
    }
    Descriptor folder(os.open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
    if (folder.Fd < 0) {
        Failed("open");
        return {true, path};
    }
    return FindRecoveryCopy(file, st, folder.Fd, path.substr(slash + 1));
}

std::string RecoveryMark(const struct stat& copy, const std::string& name)
{
    char ids[96];
    std::snprintf(ids, sizeof ids, "%" PRIu64 " %" PRIu64 " %" PRIu64 " ", static_cast<std::uint64_t>(copy.st_dev),
                  static_cast<std::uint64_t>(copy.st_ino), static_cast<std::uint64_t>(copy.st_uid));
    return ids + name;
}

bool ParseRecoveryMark(const std::string& mark, unsigned long long& device, unsigned long long& inode,
                       unsigned long long& owner, std::string& name)
{
    const char* at = mark.data();
    const char* end = at + mark.size();
    if (!TakeNumber(at, end, device) || !TakeNumber(at, end, inode) || !TakeNumber(at, end, owner) || at == end)
        return false;
    name.assign(at, end);
    return true;
}
