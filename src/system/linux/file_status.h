#pragma once
// What a file's status and content tell: the same file, unchanged, changed
// too recently for its times to tell, its content's digest.
#include <sys/stat.h>

#include "system/file_state.h"

struct ContentDigest;

// What a status tells of a file (its attributes and content not looked at).
FileState StateOf(const struct stat& st);

// Whether two statuses are of the same file.
bool SameFile(const struct stat& a, const struct stat& b);

// The same file, unchanged, as the rule for every system has it.
bool Unchanged(const struct stat& now, const struct stat& then);

// Nanoseconds until the file's times tell every later change, 0 where they
// do now. A change made within the tick of the file system's clock after
// the times were seen would leave them as they are: only the content can
// tell it then ("racily clean"). A file system that keeps whole seconds (or
// FAT's two) leaves every time's nanoseconds 0; a finer one ticks with the
// kernel's clock. A time further ahead of the clock than a tick is not
// recent: a change made now would still show.
long long UntilTimesTell(const struct stat& st);

// Where the times cannot tell yet, waits until they can, if that costs less
// than reading the file `reads` times to digest it, or the file cannot be
// read (`readable` false); true when it waited (the file's status is then
// to be read again). The wait is never longer than two of the file system's
// ticks.
bool WaitUntilTimesTell(const struct stat& st, int reads, bool readable);

// Whether the content must tell a later change, its times being seen now:
// where they cannot tell yet (the file was not waited for), and, for a
// readable file small enough to read in a few milliseconds, wherever they
// lie within two seconds of now whatever the file system's clock, which
// costs nothing to speak of and holds even where a clock is coarser than
// its time stamps make it look.
bool ContentMustTell(const struct stat& st, int reads, bool readable);

// Digests the whole content of `fd` from its start; false when it cannot be
// read.
bool DigestFile(int fd, ContentDigest& digest);
