// Reading the input on Linux.
#include "system/input.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>

#include "system/errors.h"
#include "system/linux/descriptors.h"
#include "system/linux/file_status.h"
#include "system/linux/path_walk.h"
#include "system/linux/recovery_copy.h"
#include "system/linux/standard_streams.h"
#include "system/linux/system_calls.h"

namespace {

// File systems whose files announce a size they do not hold: /proc files
// say 0 bytes and have more, /sys files say 4096 and have fewer. They are
// read to their end instead. `told` is false (the cause noted) where the
// system cannot say which file system the file is on.
bool OnPseudoFileSystem(int fd, bool& told)
{
    struct statfs fs;
    told = os.fstatfs(fd, &fs) == 0 || Failed("fstatfs");
    if (!told)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0x62656570:  // configfs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0xde5e81e4:  // efivarfs
    case 0xcafe4a11:  // bpf
        return true;
    default:
        return false;
    }
}

// Found by comparing: no call failed.
constexpr SystemError kChangedWhileRead{"read", 0, "changed while it was read"};

int FdOf(const InputFile& input)
{
    return static_cast<int>(input.Handle);
}

}  // namespace

namespace {

// Opens for reading what `file`'s path leads to, walked as the output's is:
// a link is followed only where its owner may choose what it leads to.
// -1 where it may not be or cannot be opened.
int OpenWalked(const NamedFile& file, WalkedPath& place)
{
    if (!WalkPath(file.Path, place))
        return -1;
    if (place.OwnDescriptor >= 0) {
        int fd = os.openat(place.Folder.Fd, std::to_string(place.OwnDescriptor).c_str(), O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0)
            Failed("open");
        return fd;
    }
    if (place.Entry.Fd < 0) {
        NoteSystemError(SystemError{"open", ENOENT, nullptr});
        return -1;
    }
    // The very file the walk found, or none.
    Descriptor in(os.openat(place.Folder.Fd, place.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    struct stat st;
    if (in.Fd < 0 || os.fstat(in.Fd, &st) != 0) {
        Failed(in.Fd < 0 ? "open" : "fstat");
        return -1;
    }
    if (!SameFile(st, place.Status)) {
        FailedBecause("open", "another file was put there meanwhile");
        return -1;
    }
    return std::exchange(in.Fd, -1);
}

}  // namespace

InputFile OpenInput(const NamedFile& file)
{
    // No lock is taken: any reader of the file could hold one, and hold up
    // the run. A file another run is rewriting carries that run's mark, and
    // a change while the file is read fails the read (see ReadInput).
    WalkedPath place;
    Descriptor in(OpenWalked(file, place));
    struct stat st;
    if (in.Fd < 0)
        throw EFOpenError(file, NotedSystemError());
    if (os.fstat(in.Fd, &st) != 0) {
        Failed("fstat");
        throw EFOpenError(file, NotedSystemError());
    }
    if (S_ISDIR(st.st_mode) || IsMissingStreamStandIn(st))
        throw EFOpenError(file, SystemError{"read", S_ISDIR(st.st_mode) ? EISDIR : EBADF, nullptr});
    if (S_ISREG(st.st_mode)) {
        // A file half-rewritten by a run that was killed is not read: its
        // recovery copy is the user's to look at first.
        RecoveryCopyLookup copy = place.OwnDescriptor >= 0
                                      ? FindRecoveryCopyOf(in.Fd, st)
                                      : FindRecoveryCopy(in.Fd, st, place.Folder.Fd, place.Name);
        if (copy.Failed)
            throw EFCreateError(NamedFile{copy.Path, copy.Path}, NotedSystemError());
        if (!copy.Path.empty())
            throw EFCreateError(NamedFile{copy.Path, copy.Path}, SystemError{"open", 0, kRecoveryCopyFound});
    }

    InputFile input;
    bool told = true;
    bool pseudo = S_ISREG(st.st_mode) && OnPseudoFileSystem(in.Fd, told);
    if (!told)
        throw EFOpenError(file, NotedSystemError());
    if (S_ISREG(st.st_mode) && !pseudo) {
        // Changed a moment ago: where a short wait costs less than digesting
        // it as it is read, its times are let settle before they are taken,
        // so that they tell every later change; else its content will tell.
        if (WaitUntilTimesTell(st, 1, true) && os.fstat(in.Fd, &st) != 0)
            throw EFOpenError(file, SystemError{"fstat", errno, nullptr});
        input.Size = st.st_size;
        input.ModifiedAt[0] = st.st_mtim.tv_sec;
        input.ModifiedAt[1] = st.st_mtim.tv_nsec;
        os.posix_fadvise(in.Fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        if (ContentMustTell(st, 1, true))
            StartDigest(input.Read);
    }
    input.Path = file.Path;
    input.Handle = in.Fd;
    in.Fd = -1;
    return input;
}

std::size_t ReadInput(InputFile& input, std::uint8_t* into, std::size_t want)
{
    std::int64_t got = ReadFully(FdOf(input), into, want);
    if (got < 0)
        throw EReadError(NotedSystemError());
    AddToDigest(input.Read, into, static_cast<std::size_t>(got));
    // Its last byte in, a file must be as it was opened: another program
    // writing it meanwhile (a rewrite in place) would leave a mix of its old
    // and new content in what was read. Every write moves the modification
    // time, which only the owner can set back; where its clock is too
    // coarse to show it, a new size may. Not the change time: a rename or
    // a new link changes that, not a byte of what was read.
    input.Position += got;
    if (input.ModifiedAt[0] < 0 || input.Position < input.Size || input.Checked)
        return static_cast<std::size_t>(got);
    input.Checked = true;
    struct stat st;
    if (os.fstat(FdOf(input), &st) != 0)
        throw EReadError(SystemError{"fstat", errno, nullptr});
    if (st.st_size != input.Size || st.st_mtim.tv_sec != input.ModifiedAt[0] ||
        st.st_mtim.tv_nsec != input.ModifiedAt[1])
        throw EReadError(kChangedWhileRead);
    // Where its times cannot tell a write made within their tick, its
    // content does: what was read must be what the file holds now.
    ContentDigest now;
    if (input.Read.On && !DigestFile(FdOf(input), now))
        throw EReadError(NotedSystemError());
    if (input.Read.On && FinishDigest(now) != FinishDigest(input.Read))
        throw EReadError(kChangedWhileRead);
    return static_cast<std::size_t>(got);
}

void CloseInput(InputFile& input)
{
    if (input.Handle >= 0)
        os.close(FdOf(input));  // only read: a failure to close loses nothing
    input.Handle = -1;
}

bool OpenScratch(InputFile& scratch)
{
    const char* tmpdir = getenv("TMPDIR");
    std::string folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : P_tmpdir;
    int fd = os.open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // No unnamed files here: a hidden one, unlinked at once.
        std::string name = folder + "/.zemrik-scratch-XXXXXX";
        fd = os.mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        os.unlink(name.c_str());
    }
    scratch.Handle = fd;
    scratch.Size = -1;
    return true;
}

bool WriteScratch(InputFile& scratch, const std::uint8_t* data, std::size_t size)
{
    return WriteAll(FdOf(scratch), data, size);
}

bool RewindScratch(InputFile& scratch, std::int64_t size)
{
    scratch.Size = size;
    return os.lseek(FdOf(scratch), 0, SEEK_SET) == 0 || Failed("lseek");
}
