// Linux's operations for saving (system/seam.h): everything relative to the
// output's folder, held open; temporaries nameless (O_TMPFILE) where the
// file system allows; a replacement swapped in (renameat2's
// RENAME_EXCHANGE) and checked after; the recovery copy's mark an extended
// attribute; a folder that may be written but not read flushed through its
// whole file system (syncfs).
#include "system/seam.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <memory>
#include <optional>
#include <utility>

#include "system/digest.h"
#include "system/errors.h"
#include "system/input.h"
#include "system/linux/attributes.h"
#include "system/linux/capabilities.h"
#include "system/linux/descriptors.h"
#include "system/linux/file_status.h"
#include "system/linux/path_walk.h"
#include "system/linux/recovery_copy.h"
#include "system/linux/signals.h"
#include "system/linux/standard_streams.h"
#include "system/linux/system_calls.h"
#include "system/linux/temporary.h"
#include "system/linux/writer.h"
#include "system/names.h"
#include "system/piece.h"

struct SystemSave {
    int Fd = -1;               // where the bytes go
    Descriptor Opened;         // the device opened for a direct save
    Descriptor Folder;         // the output's folder (O_PATH: a write-only folder will do)
    Descriptor ReadFolder;     // the same folder open for reading, to flush it; none where it cannot be read
    std::string Name;          // the output's name in Folder
    bool Existed = false;
    struct stat Old = {};      // the file found under the name at the start, when Existed
    bool Readable = false;     // this run may read it
    Descriptor OldEntry;       // that file, held (O_PATH) to read its attributes
    Descriptor Looked;         // the file a look opened, to read its content next
    TemporaryFile Temporary;
    BackgroundWriter* Writer = nullptr;  // writing the temporary file, for large inputs
    // A rewrite in place: the file itself, what writing takes from it, and
    // its recovery copy.
    Descriptor Target;
    PrivilegeBits Bits;
    TemporaryFile Copy;
    // The temporary and the copy as they were given their names.
    struct stat PlacedTemporary = {}, PlacedCopy = {};

    SystemSave() = default;
    SystemSave(const SystemSave&) = delete;
    SystemSave& operator=(const SystemSave&) = delete;
    ~SystemSave() { StopBackgroundWriter(Writer); }
};

namespace {

// Every answer below is yes, no, or "cannot tell" (a failed call: too many
// open files, no memory), and "cannot tell" is never taken for either: the
// run refuses.
enum class Answer { No, Yes, Unknown };

// Whether the folder only lets names be added (chattr +a): a name put there
// cannot be taken away again. A folder that cannot be opened for reading
// (a drop box) cannot be asked, nor can a file system that keeps no such
// flags: there is none.
Answer AppendOnlyFolder(int folder)
{
    long flags = 0;
    if (folder < 0)
        return Answer::No;
    if (os.ioctl(folder, FS_IOC_GETFLAGS, &flags) != 0)
        return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL ? Answer::No : Answer::Unknown;
    return (flags & FS_APPEND_FL) ? Answer::Yes : Answer::No;
}

// Whether something is mounted over the name (a bind-mounted file): no
// rename can replace it, only a rewrite.
Answer MountedOver(int folder, const std::string& name)
{
    struct statx at, in;
    if (os.statx(folder, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &at) != 0)
        return Answer::Unknown;
    // The system says so itself where it can (not every emulator passes the
    // mount's id on); else the mounts, or the devices, of the two differ.
    if (at.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT)
        return (at.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? Answer::Yes : Answer::No;
    if (os.statx(folder, "", AT_EMPTY_PATH, STATX_MNT_ID, &in) != 0)
        return Answer::Unknown;
    bool differ = (at.stx_mask & STATX_MNT_ID) && (in.stx_mask & STATX_MNT_ID)
                      ? at.stx_mnt_id != in.stx_mnt_id
                      : at.stx_dev_major != in.stx_dev_major || at.stx_dev_minor != in.stx_dev_minor;
    return differ ? Answer::Yes : Answer::No;
}

// Whether `st` is the input's file, its content digested as it is read;
// Unknown (the cause noted) where the input's status cannot be had.
Answer DigestedInput(const InputFile& input, const struct stat& st)
{
    if (!input.Read.On)
        return Answer::No;
    struct stat in;
    if (os.fstat(static_cast<int>(input.Handle), &in) != 0) {
        Failed("fstat");
        return Answer::Unknown;
    }
    return SameFile(in, st) ? Answer::Yes : Answer::No;
}

// Whether this run may read the file under `name`: where it may not, only
// its times can tell a change. A failure to tell counts as readable: the
// read that follows then fails, and refuses.
bool Readable(int folder, const std::string& name)
{
    return os.faccessat(folder, name.c_str(), R_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 || errno != EACCES;
}

// All else anyone may change about a file but its content and times, as
// one keyed digest: its mode, owner and group, and its extended attributes,
// access list among them (the recovery mark aside).
std::uint64_t AttributesDigest(const struct stat& st, const AttributeSet& attributes)
{
    ContentDigest digest;
    StartDigest(digest);
    auto add = [&digest](const void* data, std::size_t size) {
        AddToDigest(digest, static_cast<const std::uint8_t*>(data), size);
    };
    const std::uint64_t fields[] = {st.st_mode, st.st_uid, st.st_gid, attributes.size()};
    add(fields, sizeof fields);
    for (const auto& [name, value] : attributes) {
        const std::uint64_t sizes[] = {name.size(), value.size()};
        add(sizes, sizeof sizes);
        add(name.data(), name.size());
        add(value.data(), value.size());
    }
    return FinishDigest(digest);
}

// What `operation`'s failure, or the finding in `words`, refuses: the
// output, with its cause noted now.
EFCreateError Refusal(const NamedFile& file, const char* operation)
{
    Failed(operation);
    return EFCreateError(file, NotedSystemError());
}

EFCreateError Refusal(const NamedFile& file, const char* operation, const char* words)
{
    FailedBecause(operation, words);
    return EFCreateError(file, NotedSystemError());
}

EFCreateError Refusal(const NamedFile& file, const char* operation, int code)
{
    NoteSystemError(SystemError{operation, code, nullptr});
    return EFCreateError(file, NotedSystemError());
}

// Below this the thread would cost more than it saves.
constexpr std::int64_t kBackgroundFrom = 4 * std::int64_t(kPieceSize);

int FdOf(SystemSave& s, SaveFile file)
{
    switch (file) {
    case SaveFile::Temporary:
        return s.Temporary.File.Fd;
    case SaveFile::Target:
        return s.Target.Fd;
    case SaveFile::Copy:
        return s.Copy.File.Fd;
    }
    return -1;
}

SystemSave* Find(const NamedFile& file, const InputFile& input, Found& found)
{
    // Past the file-size limit a write must fail, not kill the program.
    os.signal(SIGXFSZ, SIG_IGN);
    std::unique_ptr<SystemSave> out(new SystemSave);
    WalkedPath where = FindOutput(file);

    if (where.OwnDescriptor >= 0) {
        // Written as `cat` would: at the descriptor's own position, keeping
        // what the shell asked for (appending, say). A stream the program was
        // started without is no output at all.
        struct stat st;
        if (os.fstat(where.OwnDescriptor, &st) != 0)
            throw Refusal(file, "fstat");
        if (IsMissingStreamStandIn(st))
            throw Refusal(file, "open", EBADF);
        out->Fd = where.OwnDescriptor;
        found.Kind = FoundKind::Stream;
        return out.release();
    }

    out->Name = where.Name;
    out->Folder = std::move(where.Folder);
    // A drop box (write but no read) takes new files all the same; only its
    // names cannot be flushed.
    out->ReadFolder.Fd = os.openat(out->Folder.Fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (out->ReadFolder.Fd < 0 && errno != EACCES)
        throw Refusal(file, "open");
    Answer appendOnlyFolder = AppendOnlyFolder(out->ReadFolder.Fd);
    if (appendOnlyFolder == Answer::Unknown)
        throw Refusal(file, "ioctl");
    bool appendOnly = appendOnlyFolder == Answer::Yes;
    struct stat& st = out->Old;
    int looked = os.fstatat(out->Folder.Fd, out->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    // Changed a moment ago: where a short wait costs less than reading it
    // twice (now, and after the swap), or it cannot be read at all, its
    // times are let settle before all that follows is judged from them;
    // else its content will tell. Not where it is the input, digested as
    // it is read: its content must then tell a change made since.
    out->Readable = looked == 0 && Readable(out->Folder.Fd, out->Name);
    Answer digested = looked == 0 && S_ISREG(st.st_mode) ? DigestedInput(input, st) : Answer::No;
    if (digested == Answer::Unknown)
        throw EFCreateError(file, NotedSystemError());
    if (looked == 0 && S_ISREG(st.st_mode) && digested == Answer::No && WaitUntilTimesTell(st, 2, out->Readable))
        looked = os.fstatat(out->Folder.Fd, out->Name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (looked != 0) {
        if (errno != ENOENT)
            throw Refusal(file, "stat");
        Failed("stat");
        found.Kind = FoundKind::Nothing;
        found.NamelessOnly = appendOnly;
        return out.release();
    }
    out->Existed = true;
    if (S_ISLNK(st.st_mode)) {
        found.Kind = FoundKind::Link;
        return out.release();
    }
    if (S_ISDIR(st.st_mode)) {
        NoteSystemError(SystemError{"open", EISDIR, nullptr});  // what opening it to write would answer
        found.Kind = FoundKind::Folder;
        return out.release();
    }
    if (!S_ISREG(st.st_mode)) {
        // Devices, pipes and terminals: there is nothing to replace.
        out->Opened.Fd = os.openat(out->Folder.Fd, out->Name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0);
        if (out->Opened.Fd < 0)
            throw Refusal(file, "open");
        out->Fd = out->Opened.Fd;
        found.Kind = FoundKind::Stream;
        return out.release();
    }
    struct stat inputStatus;
    if (input.Handle >= 0 && os.fstat(static_cast<int>(input.Handle), &inputStatus) != 0)
        throw Refusal(file, "fstat");
    found.IsInput = input.Handle >= 0 && SameFile(inputStatus, st);
    // A rename needs only the folder's permission: the file's own must
    // allow writing too, as it would for anything writing into it. A folder
    // that keeps every name leaves no way to replace a file, nor to remove
    // the copy a rewrite makes.
    out->OldEntry.Fd = os.openat(out->Folder.Fd, out->Name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC, 0);
    if (out->OldEntry.Fd < 0)
        throw Refusal(file, "open");
    if (os.faccessat(out->Folder.Fd, out->Name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0)
        throw Refusal(file, "access");
    if (appendOnly)
        throw Refusal(file, "rename", EPERM);  // what the folder would answer
    // All that anyone may change about it besides its content, as found:
    // once a swap has moved its change time, only these tell.
    struct stat held;
    if (os.fstat(out->OldEntry.Fd, &held) != 0)
        throw Refusal(file, "fstat");
    if (!Unchanged(held, st))
        throw Refusal(file, "stat", kChangedSinceFound);
    AttributeSet attributes;
    if (!ReadAttributes(out->OldEntry.Fd, attributes))
        throw EFCreateError(file, NotedSystemError());
    found.State = StateOf(st);
    found.State.Attributes = AttributesDigest(st, attributes);
    found.Kind = FoundKind::File;
    return out.release();
}

bool FindCopy(SystemSave& s, std::string& path)
{
    RecoveryCopyLookup copy = FindRecoveryCopy(s.OldEntry.Fd, s.Old, s.Folder.Fd, s.Name);
    path = copy.Path;
    return !copy.Failed;
}

bool Settle(SystemSave& s, const InputFile& input, Found& found)
{
    const struct stat& st = s.Old;
    // A change made later within the tick of the file's change time would
    // not show in its status: the content found is noted to tell.
    found.ContentIsInputs = found.IsInput && input.Read.On;
    found.State.ByContent = found.ContentIsInputs || ContentMustTell(st, 2, s.Readable);
    if (found.State.ByContent && !found.ContentIsInputs) {
        // Nothing could tell a change without it: not guessed.
        Descriptor foundFile(os.openat(s.Folder.Fd, s.Name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
        struct stat now;
        ContentDigest digest;
        if (foundFile.Fd < 0)
            return Failed("open");
        if (os.fstat(foundFile.Fd, &now) != 0)
            return Failed("fstat");
        if (!Unchanged(now, st))
            return FailedBecause("stat", kChangedSinceFound);
        if (!DigestFile(foundFile.Fd, digest))
            return false;
        found.State.Content = FinishDigest(digest);
    }
    Answer mounted = st.st_nlink > 1 ? Answer::No : MountedOver(s.Folder.Fd, s.Name);
    if (mounted == Answer::Unknown)
        return Failed("statx");
    found.SharedName = st.st_nlink > 1 || mounted == Answer::Yes;
    return true;
}

void Close(SystemSave* save)
{
    delete save;
}

bool CopyNameFree(SystemSave& s)
{
    errno = 0;
    if (RecoveryCopyNameFree(s.Folder.Fd, s.Name))
        return true;
    if (errno == 0)
        errno = EEXIST;  // the lookup did not fail: the name is taken
    return Failed("stat");
}

std::string CopyShownPath(SystemSave& s)
{
    return RecoveryCopyPath(s.Folder.Fd, s.Name);
}

bool CreateOutputTemporary(SystemSave& s, bool namelessOnly, std::int64_t size)
{
    // A new file gets what any program creating it would give it (the umask,
    // or the folder's default ACL); a replacement starts private and takes
    // the old file's permissions once complete.
    mode_t mode = s.Existed ? 0600 : 0666;
    if (!CreateTemporary(s.Folder.Fd, s.Name, mode, s.Temporary))
        return false;
    if (namelessOnly && !s.Temporary.Name.empty())
        return FailedBecause("open", "the folder keeps every name given in it");
    s.Fd = s.Temporary.File.Fd;
    if (size >= kBackgroundFrom)
        s.Writer = StartBackgroundWriter(s.Fd, kPieceSize);
    return true;
}

std::uint8_t* Piece(SystemSave& s)
{
    return s.Writer != nullptr ? FreePiece(*s.Writer) : nullptr;
}

bool Write(SystemSave& s, const std::uint8_t* data, std::size_t size)
{
    if (s.Writer != nullptr)
        return QueuePiece(*s.Writer, const_cast<std::uint8_t*>(data), size);
    return WriteAll(s.Fd, data, size);
}

bool Rereadable(SystemSave& s)
{
    return s.Temporary.File.Fd >= 0 && s.Writer == nullptr;
}

bool ReadAt(SystemSave& s, std::int64_t offset, std::uint8_t* into, std::size_t size)
{
    return ::ReadAt(s.Fd, offset, into, size);
}

bool WriteAt(SystemSave& s, std::int64_t offset, const std::uint8_t* data, std::size_t size)
{
    return ::WriteAt(s.Fd, offset, data, size);
}

bool EndWriting(SystemSave& s)
{
    return StopBackgroundWriter(std::exchange(s.Writer, nullptr));
}

bool FlushFile(SystemSave& s, SaveFile file)
{
    return os.fsync(FdOf(s, file)) == 0 || Failed("fsync");
}

bool FlushNames(SystemSave& s, SaveFile file)
{
    return FlushFolder(s.ReadFolder.Fd, FdOf(s, file));
}

bool CloseFile(SystemSave& s, SaveFile file)
{
    switch (file) {
    case SaveFile::Temporary:
        return s.Temporary.File.Close();
    case SaveFile::Target:
        // A direct save's stream, or the file rewritten.
        return s.Opened.Close() && s.Target.Close();
    case SaveFile::Copy:
        return s.Copy.File.Close();
    }
    return false;
}

bool Place(SystemSave& s, SaveFile file)
{
    bool copy = file == SaveFile::Copy;
    if (os.fstat(FdOf(s, file), copy ? &s.PlacedCopy : &s.PlacedTemporary) != 0)
        return Failed("fstat");
    return copy ? PlaceTemporary(s.Copy, RecoveryCopyName(s.Name)) : PlaceTemporary(s.Temporary, s.Name);
}

// Only while the name still holds the file placed there: never one put
// there since.
bool Unplace(SystemSave& s, SaveFile file)
{
    bool copy = file == SaveFile::Copy;
    std::string name = copy ? RecoveryCopyName(s.Name) : s.Name;
    struct stat named;
    if (os.fstatat(s.Folder.Fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return Failed("stat");
    if (!SameFile(named, copy ? s.PlacedCopy : s.PlacedTemporary))
        return FailedBecause("unlink", "another file has the name now");
    return os.unlinkat(s.Folder.Fd, name.c_str(), 0) == 0 || Failed("unlink");
}

bool CopyContent(SystemSave& s, SaveFile from, SaveFile to)
{
    return CopyWholeFile(FdOf(s, from), FdOf(s, to));
}

bool KeepAttributes(SystemSave& s)
{
    return GiveEverythingOf(s.OldEntry.Fd, s.Temporary.File.Fd, s.Old) || Failed("fchown");
}

bool Name(SystemSave& s)
{
    return NameTemporary(s.Temporary, s.Name);
}

// Looks at the file under the output's name, at what the temporary's name
// holds after a swap, or at the target; where its content is to be read
// next, opened for reading, else held as it lies (O_PATH: a file its owner
// may write but not read will do), or only looked up.
bool Look(SystemSave& s, Looked file, bool attributes, bool content, FileState& state)
{
    struct stat st;
    int fd = s.Target.Fd;
    if (file != Looked::Target) {
        const std::string& name = file == Looked::Named ? s.Name : s.Temporary.Name;
        if (!attributes && !content) {
            if (os.fstatat(s.Folder.Fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                return Failed("stat");
            state = StateOf(st);
            return true;
        }
        s.Looked.Close();  // only ever read: a failure to close loses nothing
        int flags = content ? O_RDONLY | O_NONBLOCK : O_PATH;
        s.Looked.Fd = os.openat(s.Folder.Fd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, 0);
        if (s.Looked.Fd < 0)
            return Failed("open");
        fd = s.Looked.Fd;
    }
    if (os.fstat(fd, &st) != 0)
        return Failed("fstat");
    state = StateOf(st);
    if (attributes) {
        AttributeSet set;
        if (!ReadAttributes(fd, set))
            return false;
        state.Attributes = AttributesDigest(st, set);
    }
    return true;
}

bool DigestLooked(SystemSave& s, Looked file, std::uint64_t& digest)
{
    ContentDigest read;
    if (!DigestFile(file == Looked::Target ? s.Target.Fd : s.Looked.Fd, read))
        return false;
    digest = FinishDigest(read);
    return true;
}

SwapResult Swap(SystemSave& s)
{
    if (os.renameat2(s.Folder.Fd, s.Temporary.Name.c_str(), s.Folder.Fd, s.Name.c_str(), RENAME_EXCHANGE) == 0)
        return SwapResult::Swapped;
    if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)
        return SwapResult::Unsupported;
    Failed("rename");
    return SwapResult::Failed;
}

bool SwapBack(SystemSave& s)
{
    const std::string& name = s.Temporary.Name;
    struct stat ours, back;
    if (os.fstat(s.Temporary.File.Fd, &ours) != 0)
        return Failed("fstat");
    if (os.renameat2(s.Folder.Fd, name.c_str(), s.Folder.Fd, s.Name.c_str(), RENAME_EXCHANGE) != 0)
        return Failed("rename");
    if (os.fstatat(s.Folder.Fd, name.c_str(), &back, AT_SYMLINK_NOFOLLOW) != 0)
        return Failed("stat");
    return SameFile(back, ours) || FailedBecause("rename", "another file came back out");
}

bool RemoveSwappedOut(SystemSave& s)
{
    return os.unlinkat(s.Folder.Fd, s.Temporary.Name.c_str(), 0) == 0 || Failed("unlink");
}

bool Rename(SystemSave& s)
{
    return os.renameat(s.Folder.Fd, s.Temporary.Name.c_str(), s.Folder.Fd, s.Name.c_str()) == 0 || Failed("rename");
}

void LetGo(SystemSave& s, SaveFile file)
{
    LetGoOf(file == SaveFile::Copy ? s.Copy : s.Temporary);
}

bool OpenTarget(SystemSave& s)
{
    s.Target.Fd = os.openat(s.Folder.Fd, s.Name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    return s.Target.Fd >= 0 || Failed("open");
}

bool NotePrivileges(SystemSave& s)
{
    return TakeNoteOfPrivilegeBits(s.Target.Fd, s.Old, s.Bits) || Failed("getxattr");
}

bool PutBackPrivileges(SystemSave& s)
{
    return PutBackPrivilegeBits(s.Target.Fd, s.Bits) || Failed("fchmod");
}

bool CreateCopy(SystemSave& s)
{
    // Not through the folder's default access list either.
    return CreateTemporary(s.Folder.Fd, RecoveryCopyName(s.Name), 0600, s.Copy) &&
           (DropAccessList(s.Copy.File.Fd) || Failed("removexattr"));
}

bool CopyPermissions(SystemSave& s)
{
    // The group before the mode: the file's group permissions must not go
    // to another group. Where the group cannot be kept, the copy stays
    // readable by its maker alone.
    // Its owner last: a copy given away is no longer this run's to change
    // (without CAP_FOWNER), so its mode and access list come before, while
    // it is still private. Given away only with the capability to.
    int fd = s.Copy.File.Fd;
    const struct stat& old = s.Old;
    if (os.fchown(fd, uid_t(-1), old.st_gid) != 0)
        return true;
    if (os.fchmod(fd, old.st_mode & 0777) != 0 || !CopyAccessList(s.Target.Fd, fd))
        return (DropAccessList(fd) || Failed("removexattr")) && (os.fchmod(fd, 0600) == 0 || Failed("fchmod"));
    if (old.st_uid != os.geteuid() && HoldsCapability(CAP_CHOWN))
        os.fchown(fd, old.st_uid, gid_t(-1));  // else, or where refused, it stays the run's, as private as the file
    return true;
}

// The mark names the copy by its device, inode and owner, and its name in
// the file's folder. Only those who may write the file can set one.
MarkResult SetMark(SystemSave& s)
{
    struct stat own;
    if (os.fstat(s.Copy.File.Fd, &own) != 0) {
        Failed("fstat");
        return MarkResult::Failed;
    }
    std::string mark = RecoveryMark(own, RecoveryCopyName(s.Name));
    if (os.fsetxattr(s.Target.Fd, kRecoveryMarkAttribute, mark.data(), mark.size(), XATTR_CREATE) == 0)
        return MarkResult::Marked;
    if (errno == ENOTSUP)
        return MarkResult::Unsupported;
    Failed("setxattr");
    return MarkResult::Refused;
}

bool ClearMark(SystemSave& s)
{
    return os.fremovexattr(s.Target.Fd, kRecoveryMarkAttribute) == 0 || errno == ENODATA || Failed("removexattr");
}

// The signals that would end the program, held while a step runs (the
// steps never hold them twice).
std::optional<InterruptsHeld> held;

void HoldInterrupts()
{
    held.emplace();
}

void ReleaseInterrupts()
{
    held.reset();
}

const SaveSeam kLinux = [] {
    SaveSeam seam;
    seam.ReplacesOpenFiles = true;
    seam.AttributesBeforeFlush = true;
    // Where the file system has them (Swap and SetMark say Unsupported
    // where it has not).
    seam.Swaps = true;
    seam.Marks = true;
    seam.Permissions = true;
    seam.Find = Find;
    seam.FindCopy = FindCopy;
    seam.Settle = Settle;
    seam.Close = Close;
    seam.CopyNameFree = CopyNameFree;
    seam.CopyShownPath = CopyShownPath;
    seam.CreateTemporary = CreateOutputTemporary;
    seam.Piece = Piece;
    seam.Write = Write;
    seam.Rereadable = Rereadable;
    seam.ReadAt = ReadAt;
    seam.WriteAt = WriteAt;
    seam.EndWriting = EndWriting;
    seam.FlushFile = FlushFile;
    seam.FlushNames = FlushNames;
    seam.CloseFile = CloseFile;
    seam.Place = Place;
    seam.Unplace = Unplace;
    seam.CopyContent = CopyContent;
    seam.KeepAttributes = KeepAttributes;
    seam.NameTemporary = Name;
    seam.Look = Look;
    seam.DigestLooked = DigestLooked;
    seam.Swap = Swap;
    seam.SwapBack = SwapBack;
    seam.RemoveSwappedOut = RemoveSwappedOut;
    seam.Rename = Rename;
    seam.LetGo = LetGo;
    seam.OpenTarget = OpenTarget;
    seam.NotePrivileges = NotePrivileges;
    seam.PutBackPrivileges = PutBackPrivileges;
    seam.CreateCopy = CreateCopy;
    seam.CopyPermissions = CopyPermissions;
    seam.SetMark = SetMark;
    seam.ClearMark = ClearMark;
    seam.HoldInterrupts = HoldInterrupts;
    seam.ReleaseInterrupts = ReleaseInterrupts;
    return seam;
}();

}  // namespace

const SaveSeam& SystemSaveSeam()
{
    return kLinux;
}
