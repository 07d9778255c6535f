// A path is walked one name at a time, as the system would walk it, so
// that each link on the way can be judged before it is followed; the folder
// found is then held open and every later step works relative to it.
#include "system/linux/path_walk.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "system/errors.h"
#include "system/linux/file_status.h"
#include "system/linux/standard_streams.h"
#include "system/linux/system_calls.h"

namespace {

bool AllDigits(const std::string& name)
{
    return !name.empty() && name.size() <= 9 && name.find_first_not_of("0123456789") == std::string::npos;
}

// Whether `folder` lists the program's own descriptors (/proc/self/fd, by
// whatever path it was reached); false, the cause noted, where the folder
// cannot be looked at. Where /proc cannot be asked, it is not: the rules of
// an ordinary folder, which are stricter, then apply.
bool IsOwnDescriptorFolder(int folder, bool& own)
{
    own = false;
    struct stat here;
    if (os.fstat(folder, &here) != 0)
        return Failed("fstat");
    if (!S_ISDIR(here.st_mode))
        return true;
    for (const char* path : {"/proc/self/fd", "/proc/thread-self/fd"}) {
        struct stat st;
        own = own || (os.stat(path, &st) == 0 && SameFile(st, here));
    }
    return true;
}

// The system's rule for links in shared folders such as /tmp: in a sticky,
// world-writable folder, a link owned by neither the folder's owner nor us
// is not followed.
bool SharedFolderForbids(int folder, const struct stat& link)
{
    struct stat st;
    if (os.fstat(folder, &st) != 0)
        return true;
    bool shared = (st.st_mode & S_ISVTX) && (st.st_mode & S_IWOTH);
    return shared && link.st_uid != os.geteuid() && link.st_uid != st.st_uid;
}

// Links of ours or root's are followed wherever they lead; another user's
// only to a file of that same user (or, for a file still to be made, into a
// folder of that user), so that nobody can have us replace a file they could
// not replace themselves.
bool TrustedLinkOwner(uid_t owner)
{
    return owner == os.geteuid() || owner == 0;
}

void PushComponents(std::vector<std::string>& pending, const std::string& path)
{
    // Kept last-first, so that the next name to walk is at the back.
    std::size_t end = path.size();
    while (end > 0) {
        std::size_t slash = path.rfind('/', end - 1);
        std::size_t start = slash == std::string::npos ? 0 : slash + 1;
        if (end > start)
            pending.push_back(path.substr(start, end - start));
        if (slash == std::string::npos)
            break;
        end = slash;
    }
}

// Why a link is not followed, or a descriptor not taken.
constexpr const char* kOthersLink = "a link of another user's leads there";
constexpr const char* kNotOwnStream = "not a stream the program was started with";

// Notes a failure the system would report as `code`, where the walk itself
// refuses.
bool FailedAs(int code)
{
    NoteSystemError(SystemError{"open", code, nullptr});
    return false;
}

}  // namespace

bool WalkPath(const std::string& path, WalkedPath& result)
{
    if (path.empty())
        return FailedAs(ENOENT);
    if (path.back() == '/')
        return FailedAs(EISDIR);
    std::vector<std::string> pending;
    PushComponents(pending, path);
    result.Folder.Fd = os.open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
    if (result.Folder.Fd < 0)
        return Failed("open");
    std::vector<uid_t> linkOwners;  // of the links followed that are not trusted
    int links = 0;
    auto ownerAllowed = [&](uid_t owner) {
        for (uid_t linkOwner : linkOwners)
            if (linkOwner != owner)
                return false;
        return true;
    };

    while (!pending.empty()) {
        std::string name = std::move(pending.back());
        pending.pop_back();
        bool last = pending.empty();
        if (name == ".")
            continue;
        bool ownDescriptors = false;
        if (AllDigits(name) && !IsOwnDescriptorFolder(result.Folder.Fd, ownDescriptors))
            return false;
        if (ownDescriptors) {
            // Only what the program was started with is the user's to name:
            // the rest are its own working files. Nor may another user's
            // link lead to them: what they are open on is the runner's.
            int fd = std::stoi(name);
            if (!StartedWithDescriptor(fd))
                return FailedBecause("open", kNotOwnStream);
            if (!linkOwners.empty())
                return FailedBecause("open", kOthersLink);
            if (last) {
                result.OwnDescriptor = fd;
                return true;
            }
            // A folder open as one of our descriptors: go on inside it.
            Descriptor folder(os.openat(result.Folder.Fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
            if (folder.Fd < 0)
                return Failed("open");
            std::swap(result.Folder.Fd, folder.Fd);
            continue;
        }
        Descriptor entry(os.openat(result.Folder.Fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0));
        struct stat st;
        if (entry.Fd < 0) {
            if (errno != ENOENT || !last)
                return Failed("open");
            struct stat folder;
            if (os.fstat(result.Folder.Fd, &folder) != 0)
                return Failed("fstat");
            if (!ownerAllowed(folder.st_uid))
                return FailedBecause("open", kOthersLink);
            result.Name = name;
            return true;
        }
        if (os.fstat(entry.Fd, &st) != 0)
            return Failed("fstat");
        if (S_ISLNK(st.st_mode)) {
            char target[4096];
            ssize_t n = os.readlinkat(entry.Fd, "", target, sizeof target);
            if (n < 0)
                return Failed("readlink");
            if (++links > 40)
                return FailedAs(ELOOP);
            if (n == 0 || static_cast<std::size_t>(n) == sizeof target)
                return FailedAs(ENAMETOOLONG);
            if (SharedFolderForbids(result.Folder.Fd, st))
                return FailedAs(EACCES);  // as the system's own rule refuses it
            if (!TrustedLinkOwner(st.st_uid))
                linkOwners.push_back(st.st_uid);
            std::string next(target, static_cast<std::size_t>(n));
            PushComponents(pending, next);
            if (next[0] == '/') {
                Descriptor root(os.open("/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0));
                std::swap(result.Folder.Fd, root.Fd);
            }
            if (pending.empty())
                return FailedAs(EISDIR);  // a link to "/"
            continue;
        }
        if (last) {
            if (!ownerAllowed(st.st_uid))
                return FailedBecause("open", kOthersLink);
            result.Name = name;
            result.Entry = std::move(entry);
            result.Status = st;
            return true;
        }
        if (!S_ISDIR(st.st_mode))
            return FailedAs(ENOTDIR);
        std::swap(result.Folder.Fd, entry.Fd);
    }
    return FailedAs(EISDIR);  // the path names a folder
}

WalkedPath FindOutput(const NamedFile& file)
{
    WalkedPath place;
    if (!WalkPath(file.Path, place))
        throw EFCreateError(file, NotedSystemError());
    return place;
}
