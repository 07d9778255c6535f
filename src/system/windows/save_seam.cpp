// Windows' operations for saving (system/seam.h): a temporary the system
// deletes with its last handle until it is complete; the old file held open
// from the check until just before the rename that replaces it, and its
// attributes and security carried over from it meanwhile; no swap, no mark
// (a recovery copy is known by its name alone). Every name goes through the
// wide calls in its system form (see SystemPath).
#include "system/seam.h"

#include <aclapi.h>
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "system/digest.h"
#include "system/errors.h"
#include "system/input.h"
#include "system/read_cost.h"
#include "system/whole_file.h"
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

// Reads the next piece of a file read from its start (the position set
// there first).
std::int64_t ReadOn(HANDLE file, std::uint8_t* into, std::size_t size)
{
    DWORD n = 0;
    if (!ReadFile(file, into, static_cast<DWORD>(size), &n, nullptr)) {
        Failed("ReadFile");
        return -1;
    }
    return n;
}

bool ToStart(HANDLE file)
{
    LARGE_INTEGER start{};
    return SetFilePointerEx(file, start, nullptr, FILE_BEGIN) || Failed("SetFilePointerEx");
}

// Makes `to` a copy of `from`, both from their start, and flushes it.
bool CopyWholeFile(HANDLE from, HANDLE to)
{
    auto read = [from](std::uint8_t* into, std::size_t size, std::int64_t) { return ReadOn(from, into, size); };
    auto write = [to](const std::uint8_t* data, std::size_t size, std::int64_t) { return WriteAll(to, data, size); };
    std::int64_t length = 0;
    return ToStart(from) && ToStart(to) && ReadWholeFile(read, write, length) &&
           (SetEndOfFile(to) || Failed("SetEndOfFile")) && (FlushFileBuffers(to) || Failed("FlushFileBuffers"));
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
        SystemError cause = NotedSystemError();
        CloseHandle(file);
        DeleteFileW(name.c_str());  // undone as far as it goes: the failure is reported
        NoteSystemError(cause);
        file = INVALID_HANDLE_VALUE;
    }
    return file;
}

// The run's keyed digest of the whole content from the start (the same
// as on every system: nobody outside the run can make another content with
// the same digest); false when it cannot be read.
bool ContentChecksum(HANDLE file, std::uint64_t& checksum)
{
    ContentDigest digest;
    StartDigest(digest);
    auto read = [file](std::uint8_t* into, std::size_t size, std::int64_t) { return ReadOn(file, into, size); };
    auto take = [&digest](const std::uint8_t* data, std::size_t size, std::int64_t) {
        AddToDigest(digest, data, size);
        return true;
    };
    std::int64_t length = 0;
    if (!ToStart(file) || !ReadWholeFile(read, take, length))
        return false;
    checksum = FinishDigest(digest);
    return true;
}

// The state of the file open as `file` (with FILE_READ_ATTRIBUTES, and
// FILE_READ_DATA where its content is to be looked at). Its change time
// tells of every change to its attributes and security too.
bool StateOf(HANDLE file, bool byContent, FileState& state)
{
    FileIdentity id;
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    if (!IdentityOf(file, id) || !GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard))
        return false;
    state = FileState{};
    state.Volume = id.Volume;
    static_assert(sizeof id.Id == sizeof state.Id);
    std::memcpy(state.Id, &id.Id, sizeof state.Id);
    state.Size = standard.EndOfFile.QuadPart;
    state.Modified = basic.LastWriteTime.QuadPart;
    state.Changed = basic.ChangeTime.QuadPart;
    state.ByContent = byContent;
    return !byContent || ContentChecksum(file, state.Content);
}

// How long, in 100 ns units, until the times of a file in state `state`
// tell every later change: 0 where they do now, -1 where they never will (a
// file system that keeps no change time). A time further ahead of the clock
// than a tick is not recent: a change made now would still show.
LONGLONG UntilTimesTell(const FileState& state)
{
    constexpr LONGLONG kClockTick = 1000000;  // 100 ms, in 100 ns units: past any system's tick
    if (state.Changed == 0)
        return -1;
    FILETIME clock;
    GetSystemTimeAsFileTime(&clock);
    LONGLONG now = (LONGLONG(clock.dwHighDateTime) << 32) | clock.dwLowDateTime, until = 0;
    for (LONGLONG at : {state.Modified, state.Changed})
        if (at >= now - kClockTick && at <= now + kClockTick)
            until = std::max(until, at + kClockTick + 1 - now);
    return until;
}

// The state of the file at `path`, as the run first finds it. Changed a
// moment ago, it is looked at again once its times tell, where that wait
// costs less than reading it twice (now, and before it is replaced); else
// its content is noted to tell.
bool FirstState(HANDLE file, const std::wstring& path, FileState& state)
{
    if (!StateOf(file, false, state))
        return false;
    LONGLONG wait = UntilTimesTell(state);
    if (wait > 0 && WaitingCostsLess(wait * 100, state.Size, 2)) {
        Sleep(static_cast<DWORD>(wait / 10000 + 1));
        if (!StateOf(file, false, state))
            return false;
        wait = UntilTimesTell(state);
    }
    if (wait == 0)
        return true;
    Handle reader{CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                              nullptr)};
    FileState again;
    return reader.Valid() && StateOf(reader.H, true, again) && SameFile(again, state) && (state = again, true);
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

}  // namespace

struct SystemSave {
    bool Direct = false;     // a device or a pipe takes the bytes
    Handle File;             // the device, or the temporary file
    std::wstring Temporary;  // its name, while it is ours to remove
    std::wstring Target;     // the file replaced or rewritten
    bool TargetExists = false;
    bool OtherNames = false; // the target has other names: it is rewritten
    Handle Existing;         // the file found, held from the lookup until it is settled
    FileIdentity Placed;     // the temporary, as it was given the output's name
    Handle Old;              // the target, held from the check until just before the rename
    Handle TargetFile;       // the target open for a rewrite
    Handle Copy;             // its recovery copy
    std::wstring CopyTemporary;  // the copy's name until it has its own, while ours

    // Removes the temporary file (marked, it goes when closed; the name is
    // deleted too in case the mark was lifted). A read-only attribute it
    // took from the old file would stop the delete: it goes first.
    void DropTemporary()
    {
        if (File.Valid() && !Temporary.empty()) {
            FILE_BASIC_INFO plain{};
            plain.FileAttributes = FILE_ATTRIBUTE_NORMAL;
            // Should it fail, the delete below fails too and says nothing
            // more: the save has ended, and its own failure, if any, is
            // reported already.
            SetFileInformationByHandle(File.H, FileBasicInfo, &plain, sizeof plain);
        }
        File.Close();
        if (!Temporary.empty())
            DeleteFileW(Temporary.c_str());  // as above: nothing is left to tell
        Temporary.clear();
    }

    void DropCopy()
    {
        Copy.Close();
        if (!CopyTemporary.empty())
            DeleteFileW(CopyTemporary.c_str());  // the save has ended: nothing is left to tell
        CopyTemporary.clear();
    }
};

namespace {

SystemSave* Find(const NamedFile& file, const InputFile& input, Found& found)
{
    std::unique_ptr<SystemSave> output(new SystemSave);
    std::wstring path = ChosenPath(file);
    if (path.empty())
        throw EFCreateError(file, SystemError{"CreateFileW", ERROR_INVALID_NAME, nullptr});

    // Opening for writing changes nothing yet; it tells a device from a file.
    Handle existing{CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    DWORD openError = existing.Valid() ? ERROR_SUCCESS : GetLastError();
    if (existing.Valid() && GetFileType(existing.H) != FILE_TYPE_DISK) {
        // A device or a pipe (NUL, CON, \\.\pipe\...) has no directory
        // entry to replace: it takes the bytes directly.
        output->Direct = true;
        output->File.H = std::exchange(existing.H, INVALID_HANDLE_VALUE);
        found.Kind = FoundKind::Stream;
        return output.release();
    }
    if (!existing.Valid()) {
        // Only a name that is not taken yet gets a new file. One that exists
        // but may not be written (read-only, locked by another program) is
        // left alone: replacing it would override its protection, and turn
        // a link to it into a plain file.
        SystemError cause{"CreateFileW", static_cast<int>(openError), nullptr};
        if (openError != ERROR_FILE_NOT_FOUND && openError != ERROR_PATH_NOT_FOUND)
            throw EFCreateError(file, cause);
        NoteSystemError(cause);
        output->Target = path;
        found.Kind = FoundKind::Nothing;
        return output.release();
    }
    // An existing file is replaced where it really lives, so that a symbolic
    // link to it stays a link, and its name keeps the spelling it has on disk.
    output->Target = FinalPath(existing.H, path);
    output->TargetExists = true;
    if (!FirstState(existing.H, output->Target, found.State)) {
        Failed("GetFileInformationByHandleEx");
        throw EFCreateError(file, NotedSystemError());
    }
    // Whether it is the file being read: a pipe or a console never is.
    HANDLE reading = reinterpret_cast<HANDLE>(input.Handle);
    if (input.Handle != -1 && GetFileType(reading) == FILE_TYPE_DISK) {
        FileIdentity read, named;
        if (!IdentityOf(reading, read) || !IdentityOf(existing.H, named)) {
            Failed("GetFileInformationByHandleEx");
            throw EFCreateError(file, NotedSystemError());
        }
        found.IsInput = SameFile(read, named);
    }
    output->Existing.H = std::exchange(existing.H, INVALID_HANDLE_VALUE);
    found.Kind = FoundKind::File;
    return output.release();
}

// A file half-rewritten by a run that was killed: its old content is in
// the copy, which the user may still need.
bool FindCopy(SystemSave& s, std::string& path)
{
    std::wstring copy = RecoveryCopyOf(s.Existing.H, s.Target);
    path = copy.empty() ? std::string() : ShownPath(copy);
    // The file's own path where the lookup failed: that tells nothing.
    return copy != s.Target || FailedBecause("FindFirstFileExW", "its recovery copy could not be looked for");
}

// Its other names, which only a rewrite in place keeps: a failure to count
// them is no count. Its content, where only that can tell, was noted as it
// was found.
bool Settle(SystemSave& s, const InputFile&, Found& found)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(s.Existing.H, &info))
        return Failed("GetFileInformationByHandle");
    s.Existing.Close();  // only looked at: a failure to close loses nothing
    s.OtherNames = info.nNumberOfLinks > 1;
    found.SharedName = s.OtherNames;
    return true;
}

void Close(SystemSave* save)
{
    save->DropCopy();
    save->DropTemporary();
    delete save;
}

// Free only where the system says nothing has the name: a lookup that fails
// otherwise tells nothing.
bool CopyNameFree(SystemSave& s)
{
    if (GetFileAttributesW(RecoveryCopyName(s.Target).c_str()) != INVALID_FILE_ATTRIBUTES) {
        NoteSystemError(SystemError{"GetFileAttributesW", ERROR_FILE_EXISTS, nullptr});
        return false;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND || Failed("GetFileAttributesW");
}

std::string CopyShownPath(SystemSave& s)
{
    return ShownPath(RecoveryCopyName(s.Target));
}

bool CreateOutputTemporary(SystemSave& s, bool, std::int64_t)
{
    // A rewrite reads it back, to copy it into the file at the end.
    DWORD access = s.OtherNames ? GENERIC_WRITE | GENERIC_READ : GENERIC_WRITE;
    s.File.H = CreateTemporary(s.Target, access, s.Temporary);
    if (s.File.Valid())
        return true;
    s.Temporary.clear();
    return false;
}

std::uint8_t* Piece(SystemSave&)
{
    return nullptr;  // written in line
}

bool Write(SystemSave& s, const std::uint8_t* data, std::size_t size)
{
    // In pieces that stay in the processor's cache while the system copies
    // them: one large write costs more per byte than several small ones.
    constexpr std::size_t kWrite = std::size_t(64) << 10;
    for (std::size_t done = 0; done < size; done += kWrite)
        if (!WriteAll(s.File.H, data + done, size - done < kWrite ? size - done : kWrite))
            return false;
    return true;
}

bool EndWriting(SystemSave&)
{
    return true;  // written in line
}

HANDLE HandleOf(SystemSave& s, SaveFile file)
{
    switch (file) {
    case SaveFile::Temporary:
        return s.File.H;
    case SaveFile::Target:
        return s.TargetFile.H;
    case SaveFile::Copy:
        return s.Copy.H;
    }
    return INVALID_HANDLE_VALUE;
}

bool FlushFile(SystemSave& s, SaveFile file)
{
    return FlushFileBuffers(HandleOf(s, file)) != 0 || Failed("FlushFileBuffers");
}

// A new name is written through to the disk with its file; a name taken
// away has no file left to flush it with.
bool FlushNames(SystemSave& s, SaveFile file)
{
    return file == SaveFile::Target || FlushFileBuffers(HandleOf(s, file)) != 0 || Failed("FlushFileBuffers");
}

bool CloseFile(SystemSave& s, SaveFile file)
{
    switch (file) {
    case SaveFile::Temporary:
        return s.File.Close() || Failed("CloseHandle");
    case SaveFile::Target:
        // A direct save's device, or the file rewritten.
        return (s.TargetFile.Close() && (!s.Direct || s.File.Close())) || Failed("CloseHandle");
    case SaveFile::Copy:
        return s.Copy.Close() || Failed("CloseHandle");
    }
    return false;
}

// Its deletion on close lifted, and renamed into place, never over a name
// that is taken.
bool Place(SystemSave& s, SaveFile file)
{
    if (file == SaveFile::Copy) {
        if (!SetDeleteOnClose(s.Copy.H, false) ||
            !(RenameOver(s.Copy.H, RecoveryCopyName(s.Target), false) || Failed("SetFileInformationByHandle")))
            return false;
        s.CopyTemporary.clear();
        return true;
    }
    if (!(IdentityOf(s.File.H, s.Placed) || Failed("GetFileInformationByHandleEx")) ||
        !SetDeleteOnClose(s.File.H, false) ||
        !(RenameOver(s.File.H, s.Target, false) || Failed("SetFileInformationByHandle")))
        return false;
    s.Temporary.clear();
    return true;
}

// Deleted through a handle of its own: exactly the file placed, never one
// put under its name since. The run's own handle, while it has it, shares
// nothing, so no other handle could delete the file: the delete goes
// through it.
bool Unplace(SystemSave& s, SaveFile file)
{
    if (file == SaveFile::Copy)
        return SetDeleteOnClose(s.Copy.H, true) && (s.Copy.Close() || Failed("CloseHandle"));
    if (s.File.Valid())
        return SetDeleteOnClose(s.File.H, true) && (s.File.Close() || Failed("CloseHandle"));
    Handle placed{CreateFileW(s.Target.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
    FileIdentity now;
    if (!placed.Valid())
        return Failed("CreateFileW");
    if (!IdentityOf(placed.H, now))
        return Failed("GetFileInformationByHandleEx");
    if (!SameFile(now, s.Placed))
        return FailedBecause("DeleteFileW", "another file has the name now");
    return SetDeleteOnClose(placed.H, true) && (placed.Close() || Failed("CloseHandle"));
}

bool CopyContent(SystemSave& s, SaveFile from, SaveFile to)
{
    return CopyWholeFile(HandleOf(s, from), HandleOf(s, to));
}

// From the file just checked, held open.
bool KeepAttributes(SystemSave& s)
{
    return CarryOver(s.Old.H, s.File.H) || Failed("SetKernelObjectSecurity");
}

bool NameTemporary(SystemSave&)
{
    return true;  // it has one from the start
}

// What the output's name holds is held open from here until just before
// the rename, so that nobody puts another file under its name in between:
// with delete access of its own, unshared, no other handle can be opened to
// rename or delete it (a handle with no read, write or delete access takes
// no part in the system's share checks, and would stop no rename). There
// are no swaps here; the change time tells of attributes and security.
bool Look(SystemSave& s, Looked file, bool, bool content, FileState& state)
{
    HANDLE looked = s.TargetFile.H;
    if (file == Looked::SwappedOut) {
        NoteSystemError(SystemError{"MoveFileExW", ERROR_NOT_SUPPORTED, nullptr});
        return false;
    }
    if (file == Looked::Named) {
        s.Old.Close();  // only held, never written: a failure to close loses nothing
        DWORD access = READ_CONTROL | DELETE | FILE_READ_ATTRIBUTES | (content ? FILE_READ_DATA : 0);
        s.Old.H = CreateFileW(s.Target.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        if (!s.Old.Valid())
            return Failed("CreateFileW");
        looked = s.Old.H;
    }
    return StateOf(looked, false, state) || Failed("GetFileInformationByHandleEx");
}

bool DigestLooked(SystemSave& s, Looked file, std::uint64_t& digest)
{
    return ContentChecksum(file == Looked::Named ? s.Old.H : s.TargetFile.H, digest);
}

// Where the system refuses (the old file is in use, a new name was taken
// meanwhile), the old file stays as it was. The old file is let go of
// first: the system replaces no file that is open.
bool Rename(SystemSave& s)
{
    if (!SetDeleteOnClose(s.File.H, false))
        return false;
    s.Old.Close();  // only held, never written: a failure to close loses nothing
    return RenameOver(s.File.H, s.Target, s.TargetExists) || Failed("SetFileInformationByHandle");
}

void LetGo(SystemSave& s, SaveFile file)
{
    (file == SaveFile::Copy ? s.CopyTemporary : s.Temporary).clear();
}

// Shared for reading and writing, never for deleting: while it is open,
// nobody may rename or delete it, so the name keeps holding it.
bool OpenTarget(SystemSave& s)
{
    s.TargetFile.H = CreateFileW(s.Target.c_str(), GENERIC_READ | GENERIC_WRITE | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    return s.TargetFile.Valid() || Failed("CreateFileW");
}

// Under a temporary name that the system deletes with the program, until it
// is whole and gets its own. Open to this user alone: the folder may let
// people read its files whom the file's own access list keeps out.
bool CreateCopy(SystemSave& s)
{
    std::wstring folder = FolderOf(s.Target);
    PrivateSecurity security;
    if (!MakePrivateSecurity(security))
        return false;
    s.Copy.H = CreateUniqueFile(folder, s.Target.substr(folder.size()), GENERIC_READ | GENERIC_WRITE | DELETE,
                                FILE_ATTRIBUTE_NORMAL, s.CopyTemporary, &security.Attributes);
    if (!s.Copy.Valid()) {
        s.CopyTemporary.clear();
        return false;
    }
    if (SetDeleteOnClose(s.Copy.H, true))
        return true;
    SystemError cause = NotedSystemError();
    s.DropCopy();
    NoteSystemError(cause);
    return false;
}

// Ctrl+C, Ctrl+Break or a closed console window while a step runs waits
// until it is done (the steps never hold them twice).
std::optional<InterruptsHeld> held;

void HoldInterrupts()
{
    held.emplace();
}

void ReleaseInterrupts()
{
    held.reset();
}

const SaveSeam kWindows = [] {
    SaveSeam seam;
    seam.ReplacesOpenFiles = false;
    seam.AttributesBeforeFlush = false;
    // A rename replaces; the copy's name alone tells of it; files have
    // security descriptors, kept by KeepAttributes, not modes.
    seam.Swaps = false;
    seam.Marks = false;
    seam.Permissions = false;
    seam.Find = Find;
    seam.FindCopy = FindCopy;
    seam.Settle = Settle;
    seam.Close = Close;
    seam.CopyNameFree = CopyNameFree;
    seam.CopyShownPath = CopyShownPath;
    seam.CreateTemporary = CreateOutputTemporary;
    seam.Piece = Piece;
    seam.Write = Write;
    seam.Rereadable = nullptr;  // written through the system's buffers: an unsized input waits in a scratch file
    seam.ReadAt = nullptr;
    seam.WriteAt = nullptr;
    seam.EndWriting = EndWriting;
    seam.FlushFile = FlushFile;
    seam.FlushNames = FlushNames;
    seam.CloseFile = CloseFile;
    seam.Place = Place;
    seam.Unplace = Unplace;
    seam.CopyContent = CopyContent;
    seam.KeepAttributes = KeepAttributes;
    seam.NameTemporary = NameTemporary;
    seam.Look = Look;
    seam.DigestLooked = DigestLooked;
    seam.Rename = Rename;
    seam.LetGo = LetGo;
    seam.OpenTarget = OpenTarget;
    seam.CreateCopy = CreateCopy;
    seam.HoldInterrupts = HoldInterrupts;
    seam.ReleaseInterrupts = ReleaseInterrupts;
    return seam;
}();

}  // namespace

const SaveSeam& SystemSaveSeam()
{
    return kWindows;
}
