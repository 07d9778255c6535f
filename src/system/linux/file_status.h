#pragma once
// What a file's status and content tell: the same file, unchanged, changed
// too recently for its times to tell, its content's digest.
#include <sys/stat.h>

struct ContentDigest;

// Whether two statuses are of the same file.
bool SameFile(const struct stat& a, const struct stat& b);

// The same file, unchanged: same device and inode, size and change time.
bool Unchanged(const struct stat& now, const struct stat& then);

// Whether a file's change (or modification) time falls so close to now that a change made
// later within the same tick of the file system's clock (a whole second on
// some, two on others) would leave it as it is: then only the content can
// tell whether the file changed ("racily clean").
bool ChangedWithinATick(const struct stat& st);

// Digests the whole content of `fd` from its start; false when it cannot be
// read.
bool DigestFile(int fd, ContentDigest& digest);
