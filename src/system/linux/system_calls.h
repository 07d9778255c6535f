#pragma once
// Every system call the Linux side makes, as one table of plain function
// pointers, filled with the C library's own calls. Nothing here decides
// anything: a test replaces an entry to make that call fail with an error
// it can really return, or to forget what was not flushed, and sees how
// every caller copes. Calls the C library makes on its own (the allocator,
// the threads) stay outside.
//
// The calls that take a variable argument list in C take a fixed one here,
// so that a replacement can be written without one.
#include <csignal>
#include <cstddef>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

struct __user_cap_header_struct;
struct __user_cap_data_struct;

struct SystemCalls {
    // --- Opening and closing
    int (*open)(const char* path, int flags, mode_t mode);
    int (*openat)(int folder, const char* path, int flags, mode_t mode);
    int (*openat2)(int folder, const char* path, open_how* how, std::size_t size);
    int (*mkostemp)(char* pattern, int flags);
    int (*memfd_create)(const char* name, unsigned flags);
    int (*close)(int fd);
    // --- Content
    ssize_t (*read)(int fd, void* into, std::size_t size);
    ssize_t (*write)(int fd, const void* data, std::size_t size);
    ssize_t (*pread)(int fd, void* into, std::size_t size, off_t offset);
    ssize_t (*pwrite)(int fd, const void* data, std::size_t size, off_t offset);
    off_t (*lseek)(int fd, off_t offset, int whence);
    int (*ftruncate)(int fd, off_t length);
    int (*fsync)(int fd);
    int (*syncfs)(int fd);
    int (*posix_fadvise)(int fd, off_t offset, off_t length, int advice);
    int (*fcntl)(int fd, int command, long argument);
    int (*ioctl)(int fd, unsigned long request, void* argument);
    // --- What a file is
    int (*fstat)(int fd, struct stat* st);
    int (*fstatat)(int folder, const char* path, struct stat* st, int flags);
    int (*stat)(const char* path, struct stat* st);
    int (*statx)(int folder, const char* path, int flags, unsigned mask, struct statx* st);
    int (*fstatfs)(int fd, struct statfs* st);
    int (*isatty)(int fd);
    int (*faccessat)(int folder, const char* path, int mode, int flags);
    int (*access)(const char* path, int mode);
    ssize_t (*readlink)(const char* path, char* into, std::size_t size);
    ssize_t (*readlinkat)(int folder, const char* path, char* into, std::size_t size);
    // --- Names
    int (*linkat)(int fromFolder, const char* from, int toFolder, const char* to, int flags);
    int (*unlinkat)(int folder, const char* path, int flags);
    int (*unlink)(const char* path);
    int (*renameat)(int fromFolder, const char* from, int toFolder, const char* to);
    int (*renameat2)(int fromFolder, const char* from, int toFolder, const char* to, unsigned flags);
    DIR* (*opendir)(const char* path);
    dirent* (*readdir)(DIR* folder);
    int (*closedir)(DIR* folder);
    // --- Owner, permissions, extended attributes
    int (*fchmod)(int fd, mode_t mode);
    int (*fchown)(int fd, uid_t owner, gid_t group);
    ssize_t (*listxattr)(const char* path, char* into, std::size_t size);
    ssize_t (*getxattr)(const char* path, const char* name, void* into, std::size_t size);
    ssize_t (*fgetxattr)(int fd, const char* name, void* into, std::size_t size);
    int (*fsetxattr)(int fd, const char* name, const void* value, std::size_t size, int flags);
    int (*fremovexattr)(int fd, const char* name);
    // --- Who runs
    uid_t (*geteuid)();
    gid_t (*getegid)();
    int (*getgroups)(int size, gid_t* into);
    pid_t (*getpid)();
    int (*capget)(__user_cap_header_struct* header, __user_cap_data_struct* data);
    // --- Memory, time, chance
    void* (*mmap)(void* at, std::size_t size, int protection, int flags, int fd, off_t offset);
    int (*munmap)(void* at, std::size_t size);
    int (*clock_gettime)(clockid_t clock, timespec* now);
    int (*nanosleep)(const timespec* wait, timespec* left);
    ssize_t (*getrandom)(void* into, std::size_t size, unsigned flags);
    // --- Signals
    int (*sigaction)(int signal, const struct sigaction* action, struct sigaction* old);
    int (*sigprocmask)(int how, const sigset_t* set, sigset_t* old);
    int (*pthread_sigmask)(int how, const sigset_t* set, sigset_t* old);
    sighandler_t (*signal)(int signal, sighandler_t handler);
    int (*raise)(int signal);
};

// The table every call goes through.
extern SystemCalls os;

// The C library's own calls, for a test to put back or to call on.
const SystemCalls& RealSystemCalls();
