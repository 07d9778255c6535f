#include "system/linux/attributes.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

#include "system/linux/descriptors.h"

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
        ssize_t n = listxattr(path.c_str(), list.data(), list.size());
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
    ssize_t n = getxattr(from.c_str(), name, nullptr, 0);
    if (n < 0)
        return false;
    value.resize(static_cast<std::size_t>(n) + 1);
    n = getxattr(from.c_str(), name, value.data(), value.size());
    return n >= 0 && fsetxattr(to, name, value.data(), static_cast<std::size_t>(n), 0) == 0;
}

}  // namespace

bool CopyAttributes(int from, int to)
{
    bool ok = false;
    std::string old = ProcPath(from);
    std::vector<std::string> wanted = AttributeNames(old, ok);
    if (!ok)
        return false;
    for (const std::string& name : AttributeNames(ProcPath(to), ok)) {
        bool keep = name != kRecoveryMarkAttribute;
        bool had = false;
        for (const std::string& w : wanted)
            had = had || w == name;
        // An inherited access list must go, or the new file would let in
        // someone the old one kept out; labels the system itself sets and
        // will not let go of may stay.
        if (!(keep && had) && fremovexattr(to, name.c_str()) != 0 && name.rfind("system.", 0) == 0)
            return false;
    }
    for (const std::string& name : wanted)
        if (name != kRecoveryMarkAttribute && !CopyAttribute(old, to, name.c_str()))
            return false;
    return true;
}

bool KeepOwnerGroupAndMode(int fd, const struct stat& old)
{
    bool root = geteuid() == 0;
    if (!root && geteuid() != old.st_uid)
        return false;
    if (fchown(fd, root ? old.st_uid : uid_t(-1), old.st_gid) != 0)
        return false;
    return fchmod(fd, old.st_mode & 07777) == 0;
}

bool DropAccessList(int fd)
{
    return fremovexattr(fd, kAccessList) == 0 || errno == ENODATA || errno == ENOTSUP;
}

bool CopyAccessList(int from, int to)
{
    std::string old = ProcPath(from);
    if (getxattr(old.c_str(), kAccessList, nullptr, 0) < 0)
        return errno == ENODATA || errno == ENOTSUP ? DropAccessList(to) : false;
    return CopyAttribute(old, to, kAccessList);
}

namespace {

bool InGroup(gid_t group)
{
    if (getegid() == group)
        return true;
    gid_t groups[256];
    int n = getgroups(256, groups);
    for (int i = 0; i < n; ++i)
        if (groups[i] == group)
            return true;
    return false;
}

}  // namespace

bool TakeNoteOfPrivilegeBits(int fd, const struct stat& st, PrivilegeBits& bits)
{
    bool root = geteuid() == 0;
    if (st.st_mode & (S_ISUID | S_ISGID)) {
        bits.Mode = st.st_mode & 07777;
        // What chmod would silently drop, or refuse.
        if (!root && (geteuid() != st.st_uid || ((st.st_mode & S_ISGID) && !InGroup(st.st_gid))))
            return false;
    }
    std::vector<char> value(64);
    for (;;) {
        ssize_t n = fgetxattr(fd, kCapabilities, value.data(), value.size());
        if (n >= 0) {
            bits.Capabilities.assign(value.data(), static_cast<std::size_t>(n));
            return root;
        }
        if (errno == ERANGE && value.size() < 65536) {
            value.resize(value.size() * 4);
            continue;
        }
        return errno == ENODATA || errno == ENOTSUP;
    }
}

bool PutBackPrivilegeBits(int fd, const PrivilegeBits& bits)
{
    // The mode first: a change of mode leaves the capabilities alone.
    if (bits.Mode != 0 && fchmod(fd, bits.Mode) != 0)
        return false;
    return bits.Capabilities.empty() ||
           fsetxattr(fd, kCapabilities, bits.Capabilities.data(), bits.Capabilities.size(), 0) == 0;
}
