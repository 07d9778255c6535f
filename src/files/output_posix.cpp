// Saving the output on POSIX systems, in one of three ways:
// - a regular file, or a name not yet taken, gets an unnamed temporary file
//   in the same folder that is flushed and renamed over it once complete;
// - a regular file with other hard links, a file mounted over its name, or
//   one whose owner, group or extended attributes a new file could not
//   keep, is rewritten in place from that complete temporary file, after a
//   recovery copy of its old content is on disk beside it;
// - devices, pipes and the descriptors the program was started with take
//   the bytes directly.
// Whichever way, the output's name is only ever given a result when it still
// holds the very file (or still no file) the run found there at the start:
// a change made meanwhile by another program is never overwritten.
#include "files/output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "files/attributes_posix.h"
#include "files/input.h"
#include "files/io_posix.h"
#include "files/locks_posix.h"
#include "files/output_lookup_posix.h"
#include "files/piece.h"
#include "files/recovery_copy_posix.h"
#include "files/temporary_posix.h"
#include "files/writer_posix.h"
#include "translate/errors.h"

enum class SaveWay { Direct, Rename, Rewrite };

struct Output {
    std::string Shown;
    SaveWay Way = SaveWay::Direct;
    int Fd = -1;               // where the bytes go
    Descriptor Opened;         // the device opened for a direct save
    Descriptor Folder;         // the output's folder (O_PATH: a write-only folder will do)
    Descriptor ReadFolder;     // the same folder open for reading, to flush and lock it; none where it cannot be read
    std::string Name;          // the output's name in Folder
    bool Existed = false;
    struct stat Old = {};      // the file found under the name at the start, when Existed
    Descriptor OldEntry;       // that file, held (O_PATH) to read its attributes
    bool IsInput = false;      // the file found is the input
    TemporaryFile Temporary;
    BackgroundWriter* Writer = nullptr;  // writing the temporary file, for large inputs

    Output() = default;
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() { StopBackgroundWriter(Writer); }
};

void OutputCloser::operator()(Output* output) const
{
    delete output;
}

namespace {

// Whether the folder only lets names be added (chattr +a): a name put there
// cannot be taken away again.
bool AppendOnlyFolder(int folder)
{
    long flags = 0;
    return folder >= 0 && ioctl(folder, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_APPEND_FL);
}

// Whether something is mounted over the name (a bind-mounted file): no
// rename can replace it, only a rewrite.
bool MountedOver(int folder, const std::string& name)
{
    struct statx at, in;
    if (statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &at) != 0)
        return false;
    // The system says so itself where it can (not every emulator passes the
    // mount's id on); else the mounts, or the devices, of the two differ.
    if (at.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (at.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    if (statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &in) != 0)
        return false;
    if ((at.stx_mask & STATX_MNT_ID) && (in.stx_mask & STATX_MNT_ID))
        return at.stx_mnt_id != in.stx_mnt_id;
    return at.stx_dev_major != in.stx_dev_major || at.stx_dev_minor != in.stx_dev_minor;
}

// The same file, unchanged: same device and inode, size and change time.
bool Unchanged(const struct stat& now, const struct stat& then)
{
    return SameFile(now, then) && now.st_size == then.st_size && now.st_ctim.tv_sec == then.st_ctim.tv_sec &&
           now.st_ctim.tv_nsec == then.st_ctim.tv_nsec;
}

// Whether the output's name still holds what the run found there at the
// start: the same, unchanged file, or still nothing.
bool StillAsFound(const Output& out)
{
    struct stat now;
    if (fstatat(out.Folder.Fd, out.Name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return !out.Existed && errno == ENOENT;
    return out.Existed && Unchanged(now, out.Old);
}

// Below this the thread would cost more than it saves.
constexpr std::int64_t kBackgroundFrom = 4 * std::int64_t(kPieceSize);

void OpenTemporary(Output& out, bool unnamedOnly, const InputFile& input)
{
    // A new file gets what any program creating it would give it (the umask,
    // or the folder's default ACL); a replacement starts private and takes
    // the old file's permissions once complete.
    mode_t mode = out.Existed ? 0600 : 0666;
    if (!CreateTemporary(out.Folder.Fd, out.Name, mode, out.Temporary) ||
        (unnamedOnly && !out.Temporary.Name.empty()))
        throw EFCreateError(out.Shown);
    out.Fd = out.Temporary.File.Fd;
    if (input.Size >= kBackgroundFrom)
        out.Writer = StartBackgroundWriter(out.Fd, kPieceSize);
}

// A name not taken yet: the complete file is flushed, then gets the name in
// one step (never over a file someone made meanwhile), then the name is
// flushed: a power loss cannot leave an empty or partial file under it.
void FinishNewFile(Output& out)
{
    if (fsync(out.Temporary.File.Fd) != 0)
        throw EWriteError();
    SignalsBlocked blocked;
    if (!PlaceTemporary(out.Temporary, out.Name))
        throw EFCreateError(out.Shown);
    if (!out.Temporary.File.Close() || !FlushFolder(out.ReadFolder.Fd)) {
        unlinkat(out.Folder.Fd, out.Name.c_str(), 0);
        throw EWriteError();
    }
}

// A file with other hard links, one mounted over its name, or one a new
// file could not stand in for: the complete new content is copied into it,
// with a recovery copy of the old content on disk first.
void FinishRewrite(Output& out, InputFile& input)
{
    // Another run's file is only waited for with the input let go of, so
    // that two runs never wait on each other.
    if (!out.IsInput)
        CloseInput(input);
    Descriptor file(openat(out.Folder.Fd, out.Name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Fd < 0)
        throw EFCreateError(out.Shown);
    // Held alone while it changes, so that nobody reads it half-rewritten.
    // Where it is the input, the input's own shared lock is the one raised,
    // or the run would wait on itself.
    if (!LockWithin(out.IsInput ? static_cast<int>(input.Handle) : file.Fd, LOCK_EX))
        throw EFCreateError(out.Shown);
    struct stat st;
    if (fstat(file.Fd, &st) != 0 || !Unchanged(st, out.Old) || !StillAsFound(out))
        throw EFCreateError(out.Shown);

    // The rewrite runs to its end, or is undone, before any signal counts.
    SignalsBlocked blocked;
    RecoveryCopy copy;
    copy.Folder = out.Folder.Fd;
    copy.ReadFolder = out.ReadFolder.Fd;
    copy.File = file.Fd;
    copy.Name = RecoveryCopyName(out.Name);
    MakeRecoveryCopy(copy, out.Old);

    bool written = CopyWholeFile(out.Temporary.File.Fd, file.Fd) && fsync(file.Fd) == 0;
    bool restored = !written && RestoreFromRecoveryCopy(copy);
    // With neither, the copy holds the only whole old content: it stays.
    if (written || restored)
        DropRecoveryCopy(copy);
    if (!written || !file.Close())
        throw EWriteError();
}

// An existing file: the complete new one, with everything the old one had,
// is flushed and renamed over it, if it is still the file found at the start.
void FinishReplacement(Output& out, InputFile& input)
{
    TemporaryFile& temporary = out.Temporary;
    if (!KeepOwnerGroupAndMode(temporary.File.Fd, out.Old) || !CopyAttributes(out.OldEntry.Fd, temporary.File.Fd)) {
        FinishRewrite(out, input);
        return;
    }
    // Flushed before the old content is let go of.
    if (fsync(temporary.File.Fd) != 0)
        throw EWriteError();
    // The old file is held shared from the check to the rename, so that no
    // run rewriting it in place comes between the two. The input is held so
    // already.
    Descriptor held;
    if (!out.IsInput) {
        held.Fd = openat(out.Folder.Fd, out.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (held.Fd >= 0 && !LockWithin(held.Fd, LOCK_SH))
            throw EFCreateError(out.Shown);
    }
    // Runs putting a result in this folder take turns from the check to the
    // rename, so that no other result comes between the two.
    if (out.ReadFolder.Fd >= 0 && !LockWithin(out.ReadFolder.Fd, LOCK_EX))
        throw EFCreateError(out.Shown);
    {
        // From the moment the file has a name until it has the output's, no
        // signal may end the program.
        SignalsBlocked blocked;
        if (!NameTemporary(temporary, out.Name))
            throw EFCreateError(out.Shown);
        if (!temporary.File.Close())
            throw EWriteError();
        if (!StillAsFound(out) ||
            renameat(out.Folder.Fd, temporary.Name.c_str(), out.Folder.Fd, out.Name.c_str()) != 0)
            throw EFCreateError(out.Shown);
        KeepTemporary(temporary);
    }
    flock(out.ReadFolder.Fd, LOCK_UN);
    FlushFolder(out.ReadFolder.Fd);
}

}  // namespace

OutputPtr BeginOutput(const NamedFile& file, const InputFile& input)
{
    // Past the file-size limit a write must fail, not kill the program.
    signal(SIGXFSZ, SIG_IGN);
    OutputPtr out(new Output);
    out->Shown = file.Shown;
    OutputPlace where = FindOutput(file);

    if (where.OwnDescriptor >= 0) {
        // Written as `cat` would: at the descriptor's own position, keeping
        // what the shell asked for (appending, say). A stream the program was
        // started without is no output at all.
        struct stat st;
        if (fstat(where.OwnDescriptor, &st) != 0 || IsMissingStreamStandIn(st))
            throw EFCreateError(file.Shown);
        out->Fd = where.OwnDescriptor;
        return out;
    }

    out->Name = where.Name;
    out->Folder = std::move(where.Folder);
    // A drop box (write but no read) takes new files all the same; only its
    // names cannot be flushed.
    out->ReadFolder.Fd = openat(out->Folder.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool appendOnly = AppendOnlyFolder(out->ReadFolder.Fd);
    // Converting in place means the file the input was opened as: if that
    // name holds another file by now, someone changed it meanwhile.
    bool inPlace = !input.Path.empty() && input.Path == file.Path;
    struct stat& st = out->Old;
    if (fstatat(out->Folder.Fd, out->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || inPlace)
            throw EFCreateError(file.Shown);
        out->Way = SaveWay::Rename;
        OpenTemporary(*out, appendOnly, input);
        return out;
    }
    out->Existed = true;
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode))
        throw EFCreateError(file.Shown);  // a link put there since it was looked at; a folder
    if (!S_ISREG(st.st_mode)) {
        // Devices, pipes and terminals: there is nothing to replace.
        out->Opened.Fd = openat(out->Folder.Fd, out->Name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
        if (out->Opened.Fd < 0)
            throw EFCreateError(file.Shown);
        out->Fd = out->Opened.Fd;
        return out;
    }
    struct stat inputStatus;
    out->IsInput = fstat(static_cast<int>(input.Handle), &inputStatus) == 0 && SameFile(inputStatus, st);
    if (inPlace && !out->IsInput)
        throw EFCreateError(file.Shown);
    // A rename needs only the folder's permission: the file's own must
    // allow writing too, as it would for anything writing into it. A folder
    // that keeps every name leaves no way to replace a file, nor to remove
    // the copy a rewrite makes.
    out->OldEntry.Fd = openat(out->Folder.Fd, out->Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (faccessat(out->Folder.Fd, out->Name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0 ||
        appendOnly || out->OldEntry.Fd < 0)
        throw EFCreateError(file.Shown);
    // A file with a recovery copy may be half-rewritten: the copy is the
    // user's to look at first.
    std::string copy = FindRecoveryCopy(out->OldEntry.Fd, st, out->Folder.Fd, out->Name);
    if (!copy.empty())
        throw EFCreateError(copy);
    out->Way = st.st_nlink > 1 || MountedOver(out->Folder.Fd, out->Name) ? SaveWay::Rewrite : SaveWay::Rename;
    // The copy's name must be free before the input is read, not after.
    if (out->Way == SaveWay::Rewrite && !RecoveryCopyNameFree(out->Folder.Fd, out->Name))
        throw EFCreateError(RecoveryCopyPath(out->Folder.Fd, out->Name));
    OpenTemporary(*out, false, input);
    return out;
}

std::uint8_t* OutputPiece(Output& output)
{
    return output.Writer != nullptr ? FreePiece(*output.Writer) : nullptr;
}

bool WriteOutput(Output& output, const std::uint8_t* data, std::size_t size)
{
    if (output.Writer != nullptr)
        return QueuePiece(*output.Writer, const_cast<std::uint8_t*>(data), size);
    return WriteAll(output.Fd, data, size);
}

bool OutputRereadable(const Output& output)
{
    return output.Temporary.File.Fd >= 0 && output.Writer == nullptr;
}

bool ReadBackOutput(Output& output, std::int64_t offset, std::uint8_t* into, std::size_t size)
{
    return ReadAt(output.Fd, offset, into, size);
}

bool RewriteOutputAt(Output& output, std::int64_t offset, const std::uint8_t* data, std::size_t size)
{
    return WriteAt(output.Fd, offset, data, size);
}

void FinishOutput(Output& output, InputFile& input)
{
    if (!StopBackgroundWriter(std::exchange(output.Writer, nullptr)))
        throw EWriteError();
    switch (output.Way) {
    case SaveWay::Direct:
        if (!output.Opened.Close())
            throw EWriteError();
        return;
    case SaveWay::Rename:
        if (output.Existed)
            FinishReplacement(output, input);
        else
            FinishNewFile(output);
        return;
    case SaveWay::Rewrite:
        FinishRewrite(output, input);
        return;
    }
}
