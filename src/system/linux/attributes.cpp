#include "system/linux/attributes.h"

#include <algorithm>
#include <cerrno>
#include <linux/capability.h>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "system/errors.h"
#include "system/linux/capabilities.h"
#include "system/linux/descriptors.h"
#include "system/linux/system_calls.h"

namespace {

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kCapabilities = "security.capability";

// The names of the extended attributes of the file at `path`. `ok` is false
// when they cannot be listed.
std::vector<std::string> AttributeNames(const std::string& path, bool& ok)
{
    ok = true;
    std::vector<char> list(1024);
    for (;;) {
        ssize_t n = os.listxattr(path.c_str(), list.data(), list.size());
        if (n >= 0) {
            std::vector<std::string> names;
            for (std::size_t i = 0; i < static_cast<std::size_t>(n); i += names.back().size() + 1)
                names.emplace_back(list.data() + i);
            return names;
        }
        if (errno == ERANGE && list.size() < (std::size_t(1) << 20)) {
            list.resize(list.size() * 4);
            continue;
        }
        ok = errno == ENOTSUP;  // a file system without them: nothing to keep
        return {};
    }
}

// Copies one attribute; false when it cannot be read or set.
bool CopyAttribute(const std::string& from, int to, const char* name)
{
    std::vector<char> value;
    ssize_t n = os.getxattr(from.c_str(), name, nullptr, 0);
    if (n < 0)
        return false;
    value.resize(static_cast<std::size_t>(n) + 1);
    n = os.getxattr(from.c_str(), name, value.data(), value.size());
    return n >= 0 && os.fsetxattr(to, name, value.data(), static_cast<std::size_t>(n), 0) == 0;
}

}  // namespace

bool CopyAttributes(int from, int to)
{
    return CopyAttributesBut(from, to, kCapabilities);
}

namespace {

// The value of the attribute `name` of the file open as `fd` (O_PATH will
// do); false with errno set when it has none (ENODATA) or it cannot be
// read.
bool AttributeValue(int fd, const char* name, std::string& value)
{
    std::vector<char> buffer(256);
    for (;;) {
        ssize_t n = os.fgetxattr(fd, name, buffer.data(), buffer.size());
        if (n < 0 && errno == EBADF)
            n = os.getxattr(ProcPath(fd).c_str(), name, buffer.data(), buffer.size());
        if (n >= 0) {
            value.assign(buffer.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (errno != ERANGE || buffer.size() >= (std::size_t(1) << 20))
            return false;
        buffer.resize(buffer.size() * 4);
    }
}

}  // namespace

bool ReadAttributes(int fd, AttributeSet& attributes)
{
    bool ok = false;
    attributes.clear();
    std::vector<std::string> names = AttributeNames(ProcPath(fd), ok);
    if (!ok)
        return Failed("listxattr");
    for (const std::string& name : names) {
        if (name == kRecoveryMarkAttribute)
            continue;
        std::string value;
        if (!AttributeValue(fd, name.c_str(), value)) {
            if (errno == ENODATA)
                continue;  // gone since it was listed: a change, which the times show
            return Failed("getxattr");
        }
        attributes.emplace_back(name, std::move(value));
    }
    return true;
}

bool CopyAttributesBut(int from, int to, const char* left)
{
    bool ok = false;
    std::string old = ProcPath(from);
    std::vector<std::string> wanted = AttributeNames(old, ok);
    if (!ok)
        return false;
    // What the new file was given on its own (an inherited access list)
    // must be seen to be judged.
    std::vector<std::string> given = AttributeNames(ProcPath(to), ok);
    if (!ok)
        return false;
    for (const std::string& name : given) {
        bool keep = name != kRecoveryMarkAttribute && name != left;
        bool had = false;
        for (const std::string& w : wanted)
            had = had || w == name;
        // An inherited access list must go, or the new file would let in
        // someone the old one kept out; labels the system itself sets and
        // will not let go of may stay.
        if (!(keep && had) && os.fremovexattr(to, name.c_str()) != 0 && name.rfind("system.", 0) == 0)
            return false;
    }
    for (const std::string& name : wanted)
        if (name != kRecoveryMarkAttribute && name != left && !CopyAttribute(old, to, name.c_str()))
            return false;
    return true;
}

bool GiveEverythingOf(int from, int to, const struct stat& old)
{
    // Another owner only with the capability to give files away.
    bool giveAway = old.st_uid != os.geteuid();
    if (giveAway && !HoldsCapability(CAP_CHOWN))
        return false;
    // The group first, while the file is still private to its maker; then
    // the attributes and the access list, which its owner may set; then the
    // mode; the owner last, since a file given away is no longer ours to
    // change. A change of owner takes the set-id bits and the capabilities:
    // the mode again, and the capabilities after everything.
    if (os.fchown(to, uid_t(-1), old.st_gid) != 0 || !CopyAttributesBut(from, to, kCapabilities) ||
        os.fchmod(to, old.st_mode & 07777) != 0)
        return false;
    if (giveAway && (os.fchown(to, old.st_uid, gid_t(-1)) != 0 ||
                     ((old.st_mode & (S_ISUID | S_ISGID)) && os.fchmod(to, old.st_mode & 07777) != 0)))
        return false;
    std::string capabilities;
    if (AttributeValue(from, kCapabilities, capabilities)) {
        if (os.fsetxattr(to, kCapabilities, capabilities.data(), capabilities.size(), 0) != 0)
            return false;
    } else if (errno != ENODATA && errno != ENOTSUP) {
        return false;
    }
    // What the system may have left out without a word (a set-group-ID bit
    // dropped for want of CAP_FSETID): it shows now, or never.
    struct stat now;
    std::string kept;
    return os.fstat(to, &now) == 0 && now.st_uid == old.st_uid && now.st_gid == old.st_gid &&
           (now.st_mode & 07777) == (old.st_mode & 07777) &&
           (capabilities.empty() || (AttributeValue(to, kCapabilities, kept) && kept == capabilities));
}

bool HasAttributeNamed(int fd, const char* name, bool& has)
{
    bool ok = false;
    std::vector<std::string> names = AttributeNames(ProcPath(fd), ok);
    has = ok && std::find(names.begin(), names.end(), name) != names.end();
    return ok;
}

bool DropAccessList(int fd)
{
    return os.fremovexattr(fd, kAccessList) == 0 || errno == ENODATA || errno == ENOTSUP;
}

bool CopyAccessList(int from, int to)
{
    std::string old = ProcPath(from);
    if (os.getxattr(old.c_str(), kAccessList, nullptr, 0) < 0)
        return errno == ENODATA || errno == ENOTSUP ? DropAccessList(to) : false;
    return CopyAttribute(old, to, kAccessList);
}

namespace {

bool InGroup(gid_t group)
{
    if (os.getegid() == group)
        return true;
    gid_t groups[256];
    int n = os.getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == group)
            return true;
    return false;
}

}  // namespace

bool TakeNoteOfPrivilegeBits(int fd, const struct stat& st, PrivilegeBits& bits)
{
    if (st.st_mode & (S_ISUID | S_ISGID)) {
        bits.Mode = st.st_mode & 07777;
        // What chmod would refuse (another user's file, without CAP_FOWNER),
        // or silently drop (a set-group-ID bit of a group the run is not
        // in, without CAP_FSETID).
        bool mayChangeMode = os.geteuid() == st.st_uid || HoldsCapability(CAP_FOWNER);
        bool keepsGroupBit = !(st.st_mode & S_ISGID) || InGroup(st.st_gid) || HoldsCapability(CAP_FSETID);
        if (!mayChangeMode || !keepsGroupBit)
            return false;
    }
    if (AttributeValue(fd, kCapabilities, bits.Capabilities))
        return HoldsCapability(CAP_SETFCAP);
    return errno == ENODATA || errno == ENOTSUP;
}

bool PutBackPrivilegeBits(int fd, const PrivilegeBits& bits)
{
    // The mode first: a change of mode leaves the capabilities alone.
    if (bits.Mode != 0 && os.fchmod(fd, bits.Mode) != 0)
        return false;
    if (!bits.Capabilities.empty() &&
        os.fsetxattr(fd, kCapabilities, bits.Capabilities.data(), bits.Capabilities.size(), 0) != 0)
        return false;
    // Back as they were, not only asked for.
    struct stat now;
    std::string capabilities;
    return os.fstat(fd, &now) == 0 && (bits.Mode == 0 || (now.st_mode & 07777) == bits.Mode) &&
           (bits.Capabilities.empty() ||
            (AttributeValue(fd, kCapabilities, capabilities) && capabilities == bits.Capabilities));
}
