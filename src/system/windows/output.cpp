// Saving the output on Windows. A file on disk gets its new content in a
// temporary file beside it, which then takes the output's name in one rename
// that replaces the old file (after taking on the old file's attributes and
// security), so that the name always holds the old or the new content, and
// a failed or interrupted run never leaves half a file under it. Every name
// goes through the wide calls in its system form (see SystemPath).
#include "system/output.h"
#include "system/save_way.h"

#include <aclapi.h>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "system/errors.h"
#include "system/input.h"
#include "system/windows/files.h"
#include "system/windows/utf16_names.h"

namespace {

// Ctrl+C, Ctrl+Break or a closed console window while a temporary file is
// created and marked, or while the output is replaced or rewritten, waits
// until that step is done, then ends the program as it would have: no
// temporary file is left unmarked, and no replacement is cut off half-way.
SRWLOCK replacing = SRWLOCK_INIT;

BOOL WINAPI WaitForReplacement(DWORD)
{
    AcquireSRWLockExclusive(&replacing);
    ReleaseSRWLockExclusive(&replacing);
    return FALSE;  // on to the default handling, which ends the process
}

struct InterruptsHeld {
    InterruptsHeld()
    {
        AcquireSRWLockExclusive(&replacing);
        SetConsoleCtrlHandler(WaitForReplacement, TRUE);
    }
    ~InterruptsHeld()
    {
        ReleaseSRWLockExclusive(&replacing);
        SetConsoleCtrlHandler(WaitForReplacement, FALSE);
    }
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};

// Makes `to` a copy of `from`, both from their start, and flushes it.
bool CopyWhole(HANDLE from, HANDLE to)
{
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN) || !SetFilePointerEx(to, start, nullptr, FILE_BEGIN))
        return false;
    std::vector<std::uint8_t> chunk(std::size_t(1) << 20);
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(from, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr))
            return false;
        if (n == 0)
            break;
        if (!WriteAll(to, chunk.data(), n))
            return false;
    }
    return SetEndOfFile(to) && FlushFileBuffers(to);
}

// A new temporary file beside `target`, which the system deletes with its
// last handle until it is complete.
HANDLE CreateTemporary(const std::wstring& target, DWORD access, std::wstring& name)
{
    std::wstring folder = FolderOf(target);
    InterruptsHeld held;
    // Its security is set from the old file's before the rename: the access
    // list always (its owner may), the owner where this user may give it.
    access |= DELETE | READ_CONTROL | WRITE_DAC;
    HANDLE file = CreateUniqueFile(folder, target.substr(folder.size()), access | WRITE_OWNER, FILE_ATTRIBUTE_NORMAL,
                                   name);
    if (file == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED)
        file = CreateUniqueFile(folder, target.substr(folder.size()), access, FILE_ATTRIBUTE_NORMAL, name);
    if (file != INVALID_HANDLE_VALUE && !SetDeleteOnClose(file, true)) {
        CloseHandle(file);
        DeleteFileW(name.c_str());
        file = INVALID_HANDLE_VALUE;
    }
    return file;
}

// What the run saw of the file it will replace: which file it is, and what
// tells whether anybody changed it since. Where the times cannot tell (a
// file system that keeps no change time, such as FAT, whose last-write time
// counts in steps of two seconds; or a change less than a clock tick before
// the run looked, which a later change in the same tick would not move), a
// checksum of the content is kept too.
struct FileState {
    FileIdentity Id;
    LONGLONG Size = 0;
    LONGLONG LastWrite = 0;
    LONGLONG Change = 0;
    bool ByContent = false;
    std::uint64_t Content = 0;
};

// FNV-1a, 64 bits, of the whole content from the start; false when it
// cannot be read.
bool ContentChecksum(HANDLE file, std::uint64_t& checksum)
{
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(file, start, nullptr, FILE_BEGIN))
        return false;
    std::vector<std::uint8_t> chunk(std::size_t(1) << 20);
    std::uint64_t hash = 14695981039346656037ull;
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(file, chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr))
            return false;
        if (n == 0)
            break;
        for (DWORD i = 0; i < n; ++i)
            hash = (hash ^ chunk[i]) * 1099511628211ull;
    }
    checksum = hash;
    return true;
}

// The state of the file open as `file` (with FILE_READ_ATTRIBUTES, and
// FILE_READ_DATA where its content is to be looked at).
bool StateOf(HANDLE file, bool byContent, FileState& state)
{
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!IdentityOf(file, state.Id) || !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    state.Size = standard.EndOfFile.QuadPart;
    state.LastWrite = basic.LastWriteTime.QuadPart;
    state.Change = basic.ChangeTime.QuadPart;
    state.ByContent = byContent;
    return !byContent || ContentChecksum(file, state.Content);
}

// Whether the times of a file in state `state`, seen now, tell every later
// change.
bool TimesTell(const FileState& state)
{
    constexpr LONGLONG kClockTick = 1000000;  // 100 ms, in 100 ns units: past any system's tick
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    LONGLONG seen = (LONGLONG(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    LONGLONG latest = state.LastWrite > state.Change ? state.LastWrite : state.Change;
    return state.Change != 0 && seen - latest > kClockTick;
}

// The state of the file at `path`, as the run first finds it.
bool FirstState(HANDLE file, const std::wstring& path, FileState& state)
{
    if (!StateOf(file, false, state))
        return false;
    if (TimesTell(state))
        return true;
    Handle reader{CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr)};
    FileState again;
    return reader.Valid() && StateOf(reader.H, true, again) && SameFile(again.Id, state.Id) &&
           (state = again, true);
}

bool Unchanged(const FileState& now, const FileState& then)
{
    return SameFile(now.Id, then.Id) && now.Size == then.Size && now.LastWrite == then.LastWrite &&
           now.Change == then.Change && (!then.ByContent || now.Content == then.Content);
}

}  // namespace

struct Output {
    SaveWay Way = SaveWay::Replace;
    Handle File;             // the device, or the temporary file
    std::wstring Temporary;  // its name, while it exists
    std::wstring Target;     // the file replaced or rewritten
    bool TargetExists = false;
    FileState Found;         // that file as the run found it
    std::string Shown;

    // Removes the temporary file (marked, it goes when closed; the name is
    // deleted too in case the mark was lifted). A read-only attribute it
    // took from the old file would stop the delete: it goes first.
    void DropTemporary()
    {
        if (File.Valid() && !Temporary.empty()) {
            FILE_BASIC_INFO plain{};
            plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            SetFileInformationByHandle(File.H, FileBasicInfo, &plain, sizeof plain);
        }
        File.Close();
        if (!Temporary.empty())
            DeleteFileW(Temporary.c_str());
        Temporary.clear();
    }
};

void OutputCloser::operator()(Output* output) const
{
    output->DropTemporary();
    delete output;
}

OutputPtr BeginOutput(const NamedFile& file, const InputFile&)
{
    OutputPtr output(new Output);
    output->Shown = file.Shown;
    std::wstring path = ChosenPath(file);
    if (path.empty())
        throw EFCreateError(file.Shown);

    // Opening for writing changes nothing yet; it tells a device from a file.
    Handle existing{CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    DWORD openError = existing.Valid() ? ERROR_SUCCESS : GetLastError();
    if (existing.Valid() && GetFileType(existing.H) != FILE_TYPE_DISK) {
        // A device or a pipe (NUL, CON, \\.\pipe\...) has no directory
        // entry to replace: it takes the bytes directly.
        output->Way = SaveWay::Direct;
        output->File.H = existing.H;
        existing.H = INVALID_HANDLE_VALUE;
        return output;
    }
    DWORD access = GENERIC_WRITE;
    if (!existing.Valid()) {
        // Only a name that is not taken yet gets a new file. One that exists
        // but may not be written (read-only, locked by another program) is
        // left alone: replacing it would override its protection, and turn
        // a link to it into a plain file.
        if (openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND)
            throw EFCreateError(file.Shown);
        output->Target = path;
    } else {
        // An existing file is replaced where it really lives, so that a
        // symbolic link to it stays a link, and its name keeps the spelling
        // it has on disk.
        output->Target = FinalPath(existing.H, path);
        output->TargetExists = true;
        if (!FirstState(existing.H, output->Target, output->Found))
            throw EFCreateError(file.Shown);
        // A file half-rewritten by a run that was killed: its old content
        // is in the copy, which the user may still need.
        std::wstring copy = RecoveryCopyOf(existing.H, output->Target);
        if (!copy.empty())
            throw EFCreateError(ShownPath(copy));
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(existing.H, &info) && info.nNumberOfLinks > 1) {
            output->Way = SaveWay::Rewrite;
            access |= GENERIC_READ;  // copied into the file at the end
        }
        existing.Close();
    }
    output->File.H = CreateTemporary(output->Target, access, output->Temporary);
    if (!output->File.Valid()) {
        output->Temporary.clear();
        throw EFCreateError(file.Shown);
    }
    return output;
}

std::uint8_t* OutputPiece(Output&)
{
    return nullptr;  // written in line
}

bool WriteOutput(Output& output, const std::uint8_t* data, std::size_t size)
{
    // In pieces that stay in the processor's cache while the system copies
    // them: one large write costs more per byte than several small ones.
    constexpr std::size_t kWrite = std::size_t(64) << 10;
    for (std::size_t done = 0; done < size; done += kWrite)
        if (!WriteAll(output.File.H, data + done, size - done < kWrite ? size - done : kWrite))
            return false;
    return true;
}

namespace {

// The file at `path` if it is still the one the run found there, unchanged,
// open with `access`. While it is open nobody may rename or delete it (it
// is not shared for that), so no other file takes its name meanwhile.
HANDLE OpenIfUnchanged(const std::wstring& path, const FileState& found, DWORD access)
{
    if (found.ByContent)
        access |= FILE_READ_DATA;
    Handle file{CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    FileState now;
    if (!file.Valid() || !StateOf(file.H, found.ByContent, now) || !Unchanged(now, found))
        return INVALID_HANDLE_VALUE;
    HANDLE h = file.H;
    file.H = INVALID_HANDLE_VALUE;
    return h;
}

// A file's security descriptor, as the system gives it.
struct SecurityDescriptor {
    PSECURITY_DESCRIPTOR Descriptor = nullptr;
    PACL Access = nullptr;  // in Descriptor; null: no list, anyone may do anything
    SecurityDescriptor() = default;
    SecurityDescriptor(const SecurityDescriptor&) = delete;
    SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;
    ~SecurityDescriptor() { LocalFree(Descriptor); }
};

bool ReadAccess(HANDLE file, SecurityDescriptor& security)
{
    return GetSecurityInfo(file, SE_FILE_OBJECT,
                           OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                           nullptr, nullptr, &security.Access, nullptr, &security.Descriptor) == ERROR_SUCCESS;
}

// Whether two access lists hold the same entries in the same order.
bool SameAccessList(PACL a, PACL b)
{
    if (a == nullptr || b == nullptr)
        return a == b;
    if (a->AceCount != b->AceCount)
        return false;
    for (DWORD i = 0; i < a->AceCount; ++i) {
        void* x = nullptr;
        void* y = nullptr;
        if (!GetAce(a, i, &x) || !GetAce(b, i, &y))
            return false;
        auto* hx = static_cast<ACE_HEADER*>(x);
        auto* hy = static_cast<ACE_HEADER*>(y);
        if (hx->AceSize != hy->AceSize || std::memcmp(x, y, hx->AceSize) != 0)
            return false;
    }
    return true;
}

// Gives the new content what the old file has and a new file would not:
// its attributes (hidden, system, archive, ...), creation time and
// security: the access list, and the owner and group where this user may
// give them. False when the access list cannot be carried over: the new
// content would then be open to whom the old was not, or closed to whom
// it was open.
bool CarryOver(HANDLE old, HANDLE temporary)
{
    constexpr DWORD kSettable = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_OFFLINE |
                                FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(old, FileBasicInfo, &basic, sizeof basic)) {
        FILE_BASIC_INFO info{};  // times left at zero stay as they are
        info.CreationTime = basic.CreationTime;
        info.FileAttributes = basic.FileAttributes & kSettable;
        if (info.FileAttributes == 0)
            info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        SetFileInformationByHandle(temporary, FileBasicInfo, &info, sizeof info);
    }

    // The access list exactly as the old file has it (entries it inherited
    // included), so that what it lets others do is what the old one did.
    // Set only where the new file's differs: wine, which keeps no lists,
    // turns every list set into other permission bits.
    SecurityDescriptor was;
    SecurityDescriptor now;
    if (!ReadAccess(old, was) || !ReadAccess(temporary, now))
        return false;
    if (!SameAccessList(was.Access, now.Access) &&
        !SetKernelObjectSecurity(temporary, DACL_SECURITY_INFORMATION, was.Descriptor))
        return false;
    // The owner and group where this user may give them.
    SetKernelObjectSecurity(temporary, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION, was.Descriptor);
    return true;
}

// Gives the open file `file` the name `path`, in one step that replaces
// what has that name where `replace` is true, and fails where it is false
// and the name is taken.
bool RenameOver(HANDLE file, const std::wstring& path, bool replace)
{
    // The call takes the system's internal form of the path, in which
    // "\\?\" and "\\.\" both become "\??\".
    bool prefixed = path.rfind(L"\\\\?\\", 0) == 0 || path.rfind(L"\\\\.\\", 0) == 0;
    std::wstring internal = L"\\??\\" + (prefixed ? path.substr(4) : path);
    std::size_t bytes = internal.size() * sizeof(wchar_t);
    std::vector<std::uint8_t> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::memcpy(info->FileName, internal.data(), bytes);
    return SetFileInformationByHandle(file, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

// Puts the complete temporary file in the target's place.
void ReplaceTarget(Output& output)
{
    // Flushed first: a flush takes long, and the check below must come as
    // late as it can, just before the rename.
    if (!FlushFileBuffers(output.File.H))
        throw EWriteError();
    InterruptsHeld held;
    if (output.TargetExists) {
        // Only over the file the run found, as it found it: if the name
        // reaches another file now (another run's result), or somebody
        // changed it meanwhile, their work is kept. It is held from the
        // check until just before the rename, so that nobody else puts a
        // file under its name in between; closed, as the system replaces
        // no file that is open.
        Handle old{OpenIfUnchanged(output.Target, output.Found, READ_CONTROL)};
        if (!old.Valid() || !CarryOver(old.H, output.File.H)) {
            output.DropTemporary();
            throw EFCreateError(output.Shown);
        }
        // From here on the temporary file is removed by name on failure,
        // before an interrupt is let through.
        if (!SetDeleteOnClose(output.File.H, false)) {
            output.DropTemporary();
            throw EWriteError();
        }
        old.Close();
    } else if (!SetDeleteOnClose(output.File.H, false)) {
        output.DropTemporary();
        throw EWriteError();
    }
    // Where the system refuses (the old file is in use, a new name was
    // taken meanwhile), the old file stays as it was.
    if (!RenameOver(output.File.H, output.Target, output.TargetExists)) {
        output.DropTemporary();
        throw EFCreateError(output.Shown);
    }
    // The new name is written through to the disk with the file.
    FlushFileBuffers(output.File.H);
    output.File.Close();
    output.Temporary.clear();
}

// The recovery copy of `file`, the file at `target`: written whole and
// flushed under a temporary name that the system deletes with the program,
// and only then given its own name (never over an existing one, which may
// be the only whole copy left by a run that was killed). Its name goes to
// `name`. Throws EFCreateError naming the copy, or EWriteError.
Handle MakeRecoveryCopy(HANDLE file, const std::wstring& target, std::wstring& name)
{
    name = RecoveryCopyName(target);
    std::wstring folder = FolderOf(target);
    std::wstring temporary;
    Handle copy{CreateUniqueFile(folder, target.substr(folder.size()), GENERIC_READ | GENERIC_WRITE | DELETE,
                                 FILE_ATTRIBUTE_NORMAL, temporary)};
    if (!copy.Valid())
        throw EFCreateError(ShownPath(name));
    auto drop = [&] {
        copy.Close();
        DeleteFileW(temporary.c_str());
    };
    if (!SetDeleteOnClose(copy.H, true)) {
        drop();
        throw EFCreateError(ShownPath(name));
    }
    if (!CopyWhole(file, copy.H)) {
        drop();
        throw EWriteError();
    }
    if (!SetDeleteOnClose(copy.H, false) || !RenameOver(copy.H, name, false)) {
        drop();
        throw EFCreateError(ShownPath(name));
    }
    // Its name is written through with it.
    FlushFileBuffers(copy.H);
    return Handle{std::exchange(copy.H, INVALID_HANDLE_VALUE)};
}

// Rewrites in place a file that has other names (hard links), so that every
// name keeps showing the same file: the complete new content is copied into
// it. Its old content is first copied beside it, whole and flushed (see
// MakeRecoveryCopy); that copy puts it back if the rewrite fails, stays if
// the program is killed half-way, and goes once the new content is flushed.
void RewriteTarget(Output& output)
{
    // The rewrite runs to its end, or is undone, before an interrupt counts.
    InterruptsHeld held;
    Handle file{OpenIfUnchanged(output.Target, output.Found, GENERIC_READ | GENERIC_WRITE)};
    if (!file.Valid())
        throw EFCreateError(output.Shown);
    std::wstring backupName;
    Handle backup = MakeRecoveryCopy(file.H, output.Target, backupName);

    bool written = CopyWhole(output.File.H, file.H);
    // Where the old content cannot be put back either, its copy is kept.
    if (written || CopyWhole(backup.H, file.H)) {
        backup.Close();
        DeleteFileW(backupName.c_str());
    }
    if (!written || !file.Close())
        throw EWriteError();
}

}  // namespace

void FinishOutput(Output& output, InputFile& input)
{
    // Every byte is in. Windows cannot put a new file in the place of one
    // that is still open, which a file converted in place would be.
    CloseInput(input);
    switch (output.Way) {
    case SaveWay::Direct:
        if (!output.File.Close())
            throw EWriteError();
        return;
    case SaveWay::Replace:
        ReplaceTarget(output);
        return;
    case SaveWay::Rewrite:
        RewriteTarget(output);
        output.DropTemporary();
        return;
    }
}

// Written through the system's own buffered handle: an input of no announced
// size waits in a scratch file instead.
bool OutputRereadable(const Output&)
{
    return false;
}

bool ReadBackOutput(Output&, std::int64_t, std::uint8_t*, std::size_t)
{
    return false;
}

bool RewriteOutputAt(Output&, std::int64_t, const std::uint8_t*, std::size_t)
{
    return false;
}
