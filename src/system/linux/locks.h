#pragma once
// Advisory locks that never wait long: another program's lock (a reader's,
// a stuck script's, or one held by whoever started us) must not stop a run
// for good.

// How long a run waits for another program's lock before giving up.
inline constexpr int kLockWaitMilliseconds = 3000;

// Takes `operation` (LOCK_SH or LOCK_EX, also to convert a lock already
// held on `fd`) within kLockWaitMilliseconds. False when another program
// holds it all that time; true also where the file system has no locks.
bool LockWithin(int fd, int operation);
