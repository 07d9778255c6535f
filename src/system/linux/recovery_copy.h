#pragma once
// The recovery copy of a file rewritten in place: its old content, whole
// and flushed beside it before the first byte of the file changes. It puts
// the old content back when the rewrite fails, and stays, with the file
// marked as having it, when the program is killed half-way. While it
// exists, no run reads or writes that file by any of its names.
#include <string>
#include <sys/stat.h>

#include "system/linux/temporary.h"

// The copy's name beside a file called `name`: `name` and ".zemrik-backup";
// a name too long for that keeps its first 232 bytes, then "~" and eight
// hexadecimal digits of a checksum of the whole name (FNV-1a, 32 bits).
std::string RecoveryCopyName(const std::string& name);

// Whether nothing at all has the copy's name beside the file `name`.
bool RecoveryCopyNameFree(int folder, const std::string& name);

// The real path of the copy's name beside the file `name` in `folder`.
std::string RecoveryCopyPath(int folder, const std::string& name);

// The real path of the recovery copy of `file` (any descriptor, O_PATH
// too; `st` its status), found as `name` in `folder`; empty when it has
// none. What counts: the copy the file's mark names, looked up in `folder`
// alone and only if it is the file the mark describes (device, inode,
// owner), or a regular file under the copy's name that the file's owner,
// root or this user made. Anything else is not a copy and is never followed.
std::string FindRecoveryCopy(int file, const struct stat& st, int folder, const std::string& name);

// The same for a file known only by a descriptor the program was started
// with, in the folder the system says it lies in.
std::string FindRecoveryCopyOf(int file, const struct stat& st);

struct RecoveryCopy {
    int Folder = -1;      // where the copy goes (not owned)
    int ReadFolder = -1;  // the same folder open for reading; -1 where it cannot be read
    int File = -1;        // the file rewritten, open for reading and writing
    std::string Name;     // the copy's name in Folder
    std::string Path;     // and its real path, for messages
    std::string Shown;    // the file's name as messages show it
    bool Marked = false;
    TemporaryFile Copy;
};

// Makes the copy of `copy.File` (with status `old`): created readable by
// this user alone, filled and flushed, given the file's owner, group, mode
// and access list as far as this user may, then the file is marked and the
// copy named and its folder flushed. Throws EFCreateError naming the copy
// when its name is taken, naming the file when it cannot be marked or
// carries a mark already (another rewrite's: the two never overlap), and
// EWriteError when the copy cannot be written.
void MakeRecoveryCopy(RecoveryCopy& copy, const struct stat& old);

// Puts the old content back into the file and flushes it.
bool RestoreFromRecoveryCopy(RecoveryCopy& copy);

// The rewrite is flushed: the copy goes, then the mark, each for good.
// False when the system cannot say so.
bool DropRecoveryCopy(RecoveryCopy& copy);
