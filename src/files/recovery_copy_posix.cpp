#include "files/recovery_copy_posix.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "files/attributes_posix.h"
#include "files/io_posix.h"
#include "translate/errors.h"

namespace {

constexpr const char* kSuffix = ".zemrik-backup";
constexpr std::size_t kLongestName = 255;
constexpr std::size_t kKeptOfALongName = 232;

std::uint32_t Checksum(const std::string& text)
{
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : text)
        hash = (hash ^ c) * 16777619u;
    return hash;
}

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

// The mark a file carries while it has a copy: the copy's device, inode and
// path, so that the very file made, and nothing put in its place, counts.
std::string MarkFor(const struct stat& copy, const std::string& path)
{
    char ids[64];
    std::snprintf(ids, sizeof ids, "%" PRIu64 " %" PRIu64 " ", static_cast<std::uint64_t>(copy.st_dev),
                  static_cast<std::uint64_t>(copy.st_ino));
    return ids + path;
}

std::string CopyTheMarkPointsTo(int file)
{
    char value[4200];
    ssize_t n = getxattr(ProcPath(file).c_str(), kRecoveryMarkAttribute, value, sizeof value - 1);
    if (n <= 0)
        return {};
    value[n] = '\0';
    unsigned long long device = 0, inode = 0;
    int used = 0;
    if (std::sscanf(value, "%llu %llu %n", &device, &inode, &used) != 2 || used <= 0 || used >= n)
        return {};
    std::string path(value + used, static_cast<std::size_t>(n - used));
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device || st.st_ino != inode)
        return {};  // the copy is gone: the mark was left by a kill between the two
    return path;
}

}  // namespace

std::string RecoveryCopyName(const std::string& name)
{
    if (name.size() + std::string(kSuffix).size() <= kLongestName)
        return name + kSuffix;
    char checksum[16];
    std::snprintf(checksum, sizeof checksum, "~%08" PRIx32, Checksum(name));
    return name.substr(0, kKeptOfALongName) + checksum + kSuffix;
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
    std::string marked = CopyTheMarkPointsTo(file);
    if (!marked.empty())
        return marked;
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
    std::string path = PathOf(file);
    std::size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == std::string::npos)
        return CopyTheMarkPointsTo(file);
    Descriptor folder(open(slash == 0 ? "/" : path.substr(0, slash).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.Fd < 0)
        return CopyTheMarkPointsTo(file);
    return FindRecoveryCopy(file, st, folder.Fd, path.substr(slash + 1));
}

void MakeRecoveryCopy(RecoveryCopy& copy, const struct stat& old)
{
    int file = copy.File;
    copy.Path = Join(PathOf(copy.Folder), copy.Name);
    // Nobody but its maker can read it until it has the file's own
    // permissions: not through the folder's default access list either.
    if (!CreateTemporary(copy.Folder, copy.Name, 0600, copy.Copy) || !DropAccessList(copy.Copy.File.Fd))
        throw EFCreateError(copy.Path);
    int fd = copy.Copy.File.Fd;
    if (!CopyWholeFile(file, fd) || fsync(fd) != 0)
        throw EWriteError();
    // The group before the mode: the file's group permissions must not go
    // to another group. Where the group cannot be kept, the copy stays
    // readable by its maker alone.
    if (fchown(fd, geteuid() == 0 ? old.st_uid : uid_t(-1), old.st_gid) == 0 &&
        (fchmod(fd, old.st_mode & 0777) != 0 || !CopyAccessList(file, fd))) {
        if (!DropAccessList(fd) || fchmod(fd, 0600) != 0)
            throw EFCreateError(copy.Path);
    }

    // The mark first, then the name: a kill between them leaves a mark
    // whose copy does not exist, which counts for nothing.
    struct stat own;
    if (fstat(fd, &own) != 0)
        throw EWriteError();
    std::string mark = MarkFor(own, copy.Path);
    copy.Marked = fsetxattr(file, kRecoveryMarkAttribute, mark.data(), mark.size(), 0) == 0;
    if (!PlaceTemporary(copy.Copy, copy.Name)) {
        if (copy.Marked)
            fremovexattr(file, kRecoveryMarkAttribute);
        throw EFCreateError(copy.Path);
    }
    if (!FlushFolder(copy.ReadFolder)) {
        unlinkat(copy.Folder, copy.Name.c_str(), 0);
        if (copy.Marked)
            fremovexattr(file, kRecoveryMarkAttribute);
        throw EWriteError();
    }
}

bool RestoreFromRecoveryCopy(RecoveryCopy& copy)
{
    return CopyWholeFile(copy.Copy.File.Fd, copy.File) && fsync(copy.File) == 0;
}

void DropRecoveryCopy(RecoveryCopy& copy)
{
    unlinkat(copy.Folder, copy.Name.c_str(), 0);
    FlushFolder(copy.ReadFolder);
    if (copy.Marked)
        fremovexattr(copy.File, kRecoveryMarkAttribute);
}
