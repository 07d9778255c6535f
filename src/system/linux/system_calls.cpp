/*
 * Fills the call table with the C library's functions, through small adapters where the table's
 * signature differs: fixed arguments in place of variadic ones, and raw syscall for calls reached
 * by number. The mutable table `os` starts as a copy of the constant kReal, which stays untouched
 * so that a test that swapped entries can restore them from RealSystemCalls.
 */
#include "system/linux/system_calls.h"

#include <cstdio>
#include <cstdlib>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <sys/xattr.h>

namespace {

int Open(const char* path, int flags, mode_t mode)
{
    // Mode is always passed; the C library reads it only when the flags create a file.
    return ::open(path, flags, mode);
}

int OpenAt(int folder, const char* path, int flags, mode_t mode)
{
    return ::openat(folder, path, flags, mode);
}

int OpenAt2(int folder, const char* path, open_how* how, std::size_t size)
{
    // Reached by syscall number; the long result, -1 with errno on failure, narrows to int.
    return static_cast<int>(::syscall(SYS_openat2, folder, path, how, size));
}

int Control(int fd, int command, long argument)
{
    // Commands that take no argument ignore the one passed.
    return ::fcntl(fd, command, argument);
}

int DeviceControl(int fd, unsigned long request, void* argument)
{
    return ::ioctl(fd, request, argument);
}

int CapGet(__user_cap_header_struct* header, __user_cap_data_struct* data)
{
    return static_cast<int>(::syscall(SYS_capget, header, data));
}

// Designated initializers must follow the member order of SystemCalls.
constexpr SystemCalls kReal = {
    .open = Open,
    .openat = OpenAt,
    .openat2 = OpenAt2,
    .mkostemp = ::mkostemp,
    .memfd_create = ::memfd_create,
    .close = ::close,
    .read = ::read,
    .write = ::write,
    .pread = ::pread,
    .pwrite = ::pwrite,
    .lseek = ::lseek,
    .ftruncate = ::ftruncate,
    .fsync = ::fsync,
    .syncfs = ::syncfs,
    .posix_fadvise = ::posix_fadvise,
    .fcntl = Control,
    .ioctl = DeviceControl,
    .fstat = ::fstat,
    .fstatat = ::fstatat,
    .stat = ::stat,
    .statx = ::statx,
    .fstatfs = ::fstatfs,
    .isatty = ::isatty,
    .faccessat = ::faccessat,
    .access = ::access,
    .readlink = ::readlink,
    .readlinkat = ::readlinkat,
    .linkat = ::linkat,
    .unlinkat = ::unlinkat,
    .unlink = ::unlink,
    .renameat = ::renameat,
    .renameat2 = ::renameat2,
    .opendir = ::opendir,
    .readdir = ::readdir,
    .closedir = ::closedir,
    .fchmod = ::fchmod,
    .fchown = ::fchown,
    .listxattr = ::listxattr,
    .getxattr = ::getxattr,
    .fgetxattr = ::fgetxattr,
    .fsetxattr = ::fsetxattr,
    .fremovexattr = ::fremovexattr,
    .geteuid = ::geteuid,
    .getegid = ::getegid,
    .getgroups = ::getgroups,
    .getpid = ::getpid,
    .capget = CapGet,
    .mmap = ::mmap,
    .munmap = ::munmap,
    .clock_gettime = ::clock_gettime,
    .nanosleep = ::nanosleep,
    .getrandom = ::getrandom,
    .sigaction = ::sigaction,
    .sigprocmask = ::sigprocmask,
    .pthread_sigmask = ::pthread_sigmask,
    .signal = ::signal,
    .raise = ::raise,
};

}  // namespace

// Replacing an entry here changes every caller at once.
SystemCalls os = kReal;

const SystemCalls& RealSystemCalls()
{
    return kReal;
}
