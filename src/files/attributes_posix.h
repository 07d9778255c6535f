#pragma once
// What a file keeps when another stands in for it: owner, group, mode,
// access list and extended attributes.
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
