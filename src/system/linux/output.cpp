// Saving the output on POSIX systems, in one of three ways:
// - a regular file, or a name not yet taken, gets an unnamed temporary file
//   in the same folder that is flushed and put in its place once complete;
// - a regular file with other hard links, a file mounted over its name, or
//   one whose owner, group or extended attributes a new file could not
//   keep, is rewritten in place from that complete temporary file, after a
//   recovery copy of its old content is on disk beside it;
// - devices, pipes and the descriptors the program was started with take
//   the bytes directly.
// Whichever way, the output's name is only ever given a result when it still
// holds the very file (or still no file) the run found there at the start:
// a change made meanwhile by another program is never overwritten. No lock
// is taken on the folder for that: a replacement is swapped in under the
// name in one step, and swapped back out if what it took the place of is
// not the file found at the start.
#include "system/output.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "system/digest.h"
#include "system/errors.h"
#include "system/input.h"
#include "system/linux/attributes.h"
#include "system/linux/descriptors.h"
#include "system/linux/file_status.h"
#include "system/linux/output_lookup.h"
#include "system/linux/recovery_copy.h"
#include "system/linux/standard_streams.h"
#include "system/linux/temporary.h"
#include "system/linux/writer.h"
#include "system/piece.h"
#include "system/save_way.h"

struct Output {
    std::string Shown;
    SaveWay Way = SaveWay::Direct;
    int Fd = -1;               // where the bytes go
    Descriptor Opened;         // the device opened for a direct save
    Descriptor Folder;         // the output's folder (O_PATH: a write-only folder will do)
    Descriptor ReadFolder;     // the same folder open for reading, to flush it; none where it cannot be read
    std::string Name;          // the output's name in Folder
    bool Existed = false;
    struct stat Old = {};      // the file found under the name at the start, when Existed
    Descriptor OldEntry;       // that file, held (O_PATH) to read its attributes
    bool IsInput = false;      // the file found is the input
    // The file found changed so lately that its change time cannot show a
    // later change: its content must. The digest of that content, taken at
    // the start, where the input's own (of every byte read) will not do.
    bool Racy = false;
    std::uint64_t FoundDigest = 0;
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

// The digest the content of the file found must still have: of the bytes
// the input read, where it is the input and was digested, else of what the
// file held at the start.
std::uint64_t FoundContentDigest(const Output& out, const InputFile& input)
{
    return out.IsInput && input.Read.On ? FinishDigest(input.Read) : out.FoundDigest;
}

// Whether the file open as `fd` still holds the content found at the start,
// where only its content can tell.
bool SameContentAsFound(const Output& out, const InputFile& input, int fd)
{
    if (!out.Racy)
        return true;
    ContentDigest now;
    return DigestFile(fd, now) && FinishDigest(now) == FoundContentDigest(out, input);
}

// Whether the file that the swap took out of the output's name, now under
// the temporary's name, is the very file found there at the start, with the
// content it had. The swap itself gave it a new change time; its
// modification time, which only its owner can set back, tells of any
// write, and where even that cannot tell, its content does.
bool SwappedOutAsFound(const Output& out, const InputFile& input)
{
    const std::string& name = out.Temporary.Name;
    struct stat now;
    if (fstatat(out.Folder.Fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !SameFile(now, out.Old) ||
        now.st_size != out.Old.st_size || now.st_mtim.tv_sec != out.Old.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != out.Old.st_mtim.tv_nsec)
        return false;
    if (!out.Racy)
        return true;
    Descriptor file(openat(out.Folder.Fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    return file.Fd >= 0 && fstat(file.Fd, &st) == 0 && SameFile(st, now) && SameContentAsFound(out, input, file.Fd);
}

// A name not taken yet: the complete file is flushed, then gets the name in
// one step (never over a file someone made meanwhile), then the name is
// flushed: a power loss cannot leave an empty or partial file under it.
void FinishNewFile(Output& out)
{
    if (fsync(out.Temporary.File.Fd) != 0)
        throw EWriteError();
    InterruptsHeld held;
    if (!PlaceTemporary(out.Temporary, out.Name))
        throw EFCreateError(out.Shown);
    if (!FlushFolder(out.ReadFolder.Fd, out.Temporary.File.Fd) || !out.Temporary.File.Close()) {
        unlinkat(out.Folder.Fd, out.Name.c_str(), 0);
        throw EWriteError();
    }
}

// A file with other hard links, one mounted over its name, or one a new
// file could not stand in for: the complete new content is copied into it,
// with a recovery copy of the old content on disk first.
void FinishRewrite(Output& out, InputFile& input)
{
    Descriptor file(openat(out.Folder.Fd, out.Name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Fd < 0)
        throw EFCreateError(out.Shown);
    struct stat st;
    if (fstat(file.Fd, &st) != 0 || !Unchanged(st, out.Old) || !StillAsFound(out))
        throw EFCreateError(out.Shown);
    // Writing takes set-id bits and capabilities away: a file that would
    // not get them back is not rewritten at all.
    PrivilegeBits bits;
    if (!TakeNoteOfPrivilegeBits(file.Fd, st, bits))
        throw EFCreateError(out.Shown);

    // The rewrite runs to its end, or is undone, before any signal counts.
    InterruptsHeld held;
    RecoveryCopy copy;
    copy.Folder = out.Folder.Fd;
    copy.ReadFolder = out.ReadFolder.Fd;
    copy.File = file.Fd;
    copy.Name = RecoveryCopyName(out.Name);
    copy.Shown = out.Shown;
    MakeRecoveryCopy(copy, out.Old);
    // No lock keeps other runs out (any reader could hold one): the mark
    // does, set only where no other run's is. Once it is ours, the file must
    // still be as found: a rewrite that ended before it, or any other
    // write, shows in the modification time (the mark itself changed the
    // change time), or where that cannot tell, in the content.
    struct stat marked;
    if (fstat(file.Fd, &marked) != 0 || marked.st_mtim.tv_sec != out.Old.st_mtim.tv_sec ||
        marked.st_mtim.tv_nsec != out.Old.st_mtim.tv_nsec || !SameContentAsFound(out, input, file.Fd)) {
        if (!DropRecoveryCopy(copy))
            throw EWriteError();
        throw EFCreateError(out.Shown);
    }

    bool written = CopyWholeFile(out.Temporary.File.Fd, file.Fd) && PutBackPrivilegeBits(file.Fd, bits) &&
                   fsync(file.Fd) == 0;
    bool restored = !written && RestoreFromRecoveryCopy(copy) && PutBackPrivilegeBits(file.Fd, bits) &&
                    fsync(file.Fd) == 0;
    // With neither, the copy holds the only whole old content: it stays.
    // A copy or mark that cannot be seen gone for good leaves the run unsure.
    bool dropped = (written || restored) && DropRecoveryCopy(copy);
    if (!written || !dropped || !file.Close())
        throw EWriteError();
}

// Swaps the complete temporary file in under the output's name, in one
// step. True when done; false, with nothing changed, where the file system
// cannot swap. Throws EFCreateError when what it took the place of is not
// the file found at the start, unchanged: that is swapped back, ours goes.
bool SwapIn(Output& out, const InputFile& input)
{
    TemporaryFile& temporary = out.Temporary;
    if (renameat2(out.Folder.Fd, temporary.Name.c_str(), out.Folder.Fd, out.Name.c_str(), RENAME_EXCHANGE) != 0) {
        if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
            return false;
        throw EFCreateError(out.Shown);
    }
    if (!SwappedOutAsFound(out, input)) {
        // Another program's change: it goes back under its name, and ours,
        // once it is ours that came back out, goes (by the temporary's end).
        struct stat ours, back;
        bool swappedBack = fstat(temporary.File.Fd, &ours) == 0 &&
                           renameat2(out.Folder.Fd, temporary.Name.c_str(), out.Folder.Fd, out.Name.c_str(),
                                     RENAME_EXCHANGE) == 0;
        if (!swappedBack || fstatat(out.Folder.Fd, temporary.Name.c_str(), &back, AT_SYMLINK_NOFOLLOW) != 0 ||
            !SameFile(back, ours))
            KeepTemporary(temporary);  // not ours to remove
        throw EFCreateError(out.Shown);
    }
    // The old file, now under the temporary's name, goes as a rename would
    // have dropped it.
    bool removed = unlinkat(out.Folder.Fd, temporary.Name.c_str(), 0) == 0;
    KeepTemporary(temporary);
    if (!removed)
        throw EWriteError();
    return true;
}

// An existing file: the complete new one, with everything the old one had,
// is flushed and put in its place, if it is still the file found at the start.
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
    {
        // From the moment the file has a name until it has the output's, and
        // the old one is gone, no signal may end the program.
        InterruptsHeld held;
        if (!NameTemporary(temporary, out.Name) || !StillAsFound(out))
            throw EFCreateError(out.Shown);
        if (!SwapIn(out, input)) {
            // A file system that cannot swap: the check just made is all
            // there is; a change in the moment since is lost.
            if (renameat(out.Folder.Fd, temporary.Name.c_str(), out.Folder.Fd, out.Name.c_str()) != 0)
                throw EFCreateError(out.Shown);
            KeepTemporary(temporary);
        }
    }
    if (!FlushFolder(out.ReadFolder.Fd, temporary.File.Fd) || !temporary.File.Close())
        throw EWriteError();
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
        out->Way = SaveWay::Replace;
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
    // A change made later within the tick of the file's change time would
    // not show in its status: the content found is noted to tell.
    out->Racy = ChangedWithinATick(st);
    if (out->Racy && !(out->IsInput && input.Read.On)) {
        Descriptor found(openat(out->Folder.Fd, out->Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat now;
        ContentDigest digest;
        if (found.Fd < 0 || fstat(found.Fd, &now) != 0 || !Unchanged(now, st) || !DigestFile(found.Fd, digest))
            throw EFCreateError(file.Shown);  // nothing could tell a change: not guessed
        out->FoundDigest = FinishDigest(digest);
    }
    out->Way = st.st_nlink > 1 || MountedOver(out->Folder.Fd, out->Name) ? SaveWay::Rewrite : SaveWay::Replace;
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
    case SaveWay::Replace:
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
