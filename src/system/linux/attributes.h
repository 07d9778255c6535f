#pragma once
// What a file keeps when another stands in for it: owner, group, mode,
// access list and extended attributes.
#include <string>
#include <sys/stat.h>

// The extended attribute by which a file rewritten in place points to its
// recovery copy. It belongs to that one file and is never copied.
inline constexpr const char* kRecoveryMarkAttribute = "user.zemrik-recovery-copy";

// Gives `to` exactly the extended attributes of the file open as `from` (an
// O_PATH descriptor will do), its access list among them, and none it did
// not have (an access list inherited from the folder goes). Only the
// attributes this user can see are copied. False when that cannot be done.
bool CopyAttributes(int from, int to);

// Gives `fd` the owner (as root), group and mode of `old`. Owner first:
// changing it clears set-id bits that the mode then restores. False when
// this user may not (only root gives files away; anyone may keep a group
// they belong to).
bool KeepOwnerGroupAndMode(int fd, const struct stat& old);

// Removes the access list `fd` got from its folder, so that it is readable
// by its creator alone until it is given another.
bool DropAccessList(int fd);

// Gives `to` the access list of the file open as `from` (none if it has
// none). False when it cannot.
bool CopyAccessList(int from, int to);

// What writing into a file takes from it, and a rewrite in place must give
// back: the set-user-ID and set-group-ID bits and the file's capabilities.
struct PrivilegeBits {
    mode_t Mode = 0;                // the whole mode, where it has a set-id bit
    std::string Capabilities;       // the capability attribute's value, if any
};

// Reads them from `fd` (status `st`). False when the file has any that this
// user could not put back (only the owner or root may set the mode; a
// set-group-ID bit needs the group too; capabilities need root): such a
// file must not be rewritten at all.
bool TakeNoteOfPrivilegeBits(int fd, const struct stat& st, PrivilegeBits& bits);

// Puts them back after a write; false when they cannot be.
bool PutBackPrivilegeBits(int fd, const PrivilegeBits& bits);
