#pragma once
// What a file keeps when another stands in for it: owner, group, mode,
// access list and extended attributes.
#include <string>
#include <sys/stat.h>
#include <utility>
#include <vector>

// The extended attribute by which a file rewritten in place points to its
// recovery copy. It belongs to that one file and is never copied.
inline constexpr const char* kRecoveryMarkAttribute = "user.zemrik-recovery-copy";

// Gives `to` exactly the extended attributes of the file open as `from` (an
// O_PATH descriptor will do), its access list among them, and none it did
// not have (an access list inherited from the folder goes). Only the
// attributes this user can see are copied. False when that cannot be done.
bool CopyAttributes(int from, int to);
// The same, but for the attribute `left`, which `to` neither gets nor keeps.
bool CopyAttributesBut(int from, int to, const char* left);

// Gives `to` everything of the file open as `from` (status `old`) that a
// new file standing in for it must have: owner, group, mode (set-id bits
// included), access list, extended attributes and file capabilities, in an
// order in which each step leaves the others' work alone. True only where
// `to` has them all, as read back after: what this run may do is judged by
// trying, and by the capabilities it holds, never by its user ID.
bool GiveEverythingOf(int from, int to, const struct stat& old);

// The extended attributes a user can see on the file open as `fd` (O_PATH
// will do), names with their values, in the system's order, the recovery
// mark left out. False when they cannot be read.
using AttributeSet = std::vector<std::pair<std::string, std::string>>;
bool ReadAttributes(int fd, AttributeSet& attributes);

// Whether the file open as `fd` (O_PATH will do) has an attribute called
// `name`, from the list of its names, which anyone who can see the file may
// read (its values need leave to read the file). False with errno set where
// the list cannot be had.
bool HasAttributeNamed(int fd, const char* name, bool& has);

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
// run could not put back (only the owner, or a run with CAP_FOWNER, may set
// the mode; a set-group-ID bit needs the group too, or CAP_FSETID;
// capabilities need CAP_SETFCAP): such a file must not be rewritten at all.
bool TakeNoteOfPrivilegeBits(int fd, const struct stat& st, PrivilegeBits& bits);

// Puts them back after a write; false when they are not back as they were.
bool PutBackPrivilegeBits(int fd, const PrivilegeBits& bits);
