#pragma once
// The recovery copy of a file rewritten in place: its old content, whole
// and flushed beside it before the first byte of the file changes. It puts
// the old content back when the rewrite fails (app/save.cpp), and stays, with the file
// marked as having it, when the program is killed half-way. While it
// exists, no run reads or writes that file by any of its names.
#include <string>
#include <sys/stat.h>

// Whether nothing at all has the copy's name beside the file `name`.
bool RecoveryCopyNameFree(int folder, const std::string& name);

// The real path of the copy's name beside the file `name` in `folder`.
std::string RecoveryCopyPath(int folder, const std::string& name);

// What looking for a file's recovery copy came to: the copy's real path
// (empty: it has none); or, where the lookup failed (Failed, the cause
// noted), the file's own path, for nothing could tell and nothing is
// guessed.
struct RecoveryCopyLookup {
    bool Failed = false;
    std::string Path;
};

// The recovery copy of `file` (any descriptor, O_PATH too; `st` its
// status), found as `name` in `folder`. What counts: the copy the file's mark names, looked up in `folder`
// alone and only if it is the file the mark describes (device, inode,
// owner), or a regular file under the copy's name that the file's owner,
// root or this user made. Anything else is not a copy and is never followed.
RecoveryCopyLookup FindRecoveryCopy(int file, const struct stat& st, int folder, const std::string& name);

// The same for a file known only by a descriptor the program was started
// with, in the folder the system says it lies in.
RecoveryCopyLookup FindRecoveryCopyOf(int file, const struct stat& st);

// The mark a file carries while it has a copy (system/linux/attributes.h):
// the copy's device, inode and owner (from `copy`), and its name in the
// file's folder. Only a name, never a path: the mark is as much the file's
// writers' to set as the run's, so nothing in it is ever resolved beyond
// that one folder.
std::string RecoveryMark(const struct stat& copy, const std::string& name);

// A mark read back exactly as RecoveryMark wrote it: three numbers, each
// followed by one blank, then the name, whatever bytes it begins with;
// false for anything else.
bool ParseRecoveryMark(const std::string& mark, unsigned long long& device, unsigned long long& inode,
                       unsigned long long& owner, std::string& name);
