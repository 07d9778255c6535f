// Saving the output on Windows. A file on disk gets its new content in a
// temporary file beside it, which then takes the output's name in one rename
// that replaces the old file (after taking on the old file's attributes and
// security), so that the name always holds the old or the new content, and
// a failed or interrupted run never leaves half a file under it. Every name
// goes through the wide calls in its system form (see SystemPath).
#include "files/output.h"

#include <aclapi.h>
#include <cstring>
#include <string>
#include <vector>

#include "files/input.h"
#include "files/system_windows.h"
#include "files/utf16_names.h"
#include "translate/errors.h"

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

struct HoldInterrupts {
    HoldInterrupts()
    {
        AcquireSRWLockExclusive(&replacing);
        SetConsoleCtrlHandler(WaitForReplacement, TRUE);
    }
    ~HoldInterrupts()
    {
        ReleaseSRWLockExclusive(&replacing);
        SetConsoleCtrlHandler(WaitForReplacement, FALSE);
    }
    HoldInterrupts(const HoldInterrupts&) = delete;
    HoldInterrupts& operator=(const HoldInterrupts&) = delete;
};

enum class Way {
    Direct,   // a device or a pipe takes the bytes as they come
    Replace,  // a temporary file is put in the output's place
    Rewrite,  // a file with other names gets the temporary file's content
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
    HoldInterrupts hold;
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

}  // namespace

struct Output {
    Way How = Way::Replace;
    Handle File;             // the device, or the temporary file
    std::wstring Temporary;  // its name, while it exists
    std::wstring Target;     // the file replaced or rewritten
    bool TargetExists = false;
    FileIdentity Found;      // which file that was when the run began
    std::string Shown;

    // Removes the temporary file (marked, it goes when closed; the name is
    // deleted too in case the mark was lifted).
    void DropTemporary()
    {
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
    Handle existing{CreateFileW(path.c_str(), GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr)};
    DWORD openError = existing.Valid() ? ERROR_SUCCESS : GetLastError();
    if (existing.Valid() && GetFileType(existing.H) != FILE_TYPE_DISK) {
        // A device or a pipe (NUL, CON, \\.\pipe\...) has no directory
        // entry to replace: it takes the bytes directly.
        output->How = Way::Direct;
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
        if (!IdentityOf(existing.H, output->Found))
            throw EFCreateError(file.Shown);
        // A file half-rewritten by a run that was killed: its old content
        // is in the copy, which the user may still need.
        std::wstring copy = RecoveryCopyOf(existing.H, output->Target);
        if (!copy.empty())
            throw EFCreateError(ShownPath(copy));
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(existing.H, &info) && info.nNumberOfLinks > 1) {
            output->How = Way::Rewrite;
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
    return WriteAll(output.File.H, data, size);
}

namespace {

// The file at `path` if it is still the one the run found there, open
// for reading its attributes and security.
HANDLE OpenIfSame(const std::wstring& path, const FileIdentity& found, DWORD access)
{
    Handle file{CreateFileW(path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    FileIdentity now;
    if (!file.Valid() || !IdentityOf(file.H, now) || !SameFile(now, found))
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
    // The call takes the system's internal form of the path.
    std::wstring internal = L"\\??\\" + (path.rfind(L"\\\\?\\", 0) == 0 ? path.substr(4) : path);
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
    if (output.TargetExists) {
        // Only over the file the run found: if the name reaches another
        // one now, that is not the file to replace.
        Handle old{OpenIfSame(output.Target, output.Found, READ_CONTROL | FILE_READ_ATTRIBUTES)};
        if (!old.Valid() || !CarryOver(old.H, output.File.H)) {
            output.DropTemporary();
            throw EFCreateError(output.Shown);
        }
    }
    if (!FlushFileBuffers(output.File.H))
        throw EWriteError();
    HoldInterrupts hold;
    // From here on the temporary file is removed by name on failure, before
    // an interrupt is let through. Where the system refuses (the old file
    // is in use, a new name was taken meanwhile), the old file stays as it
    // was.
    if (!SetDeleteOnClose(output.File.H, false)) {
        output.DropTemporary();
        throw EWriteError();
    }
    if (!RenameOver(output.File.H, output.Target, output.TargetExists)) {
        output.DropTemporary();
        throw EFCreateError(output.Shown);
    }
    // The new name is written through to the disk with the file.
    FlushFileBuffers(output.File.H);
    output.File.Close();
    output.Temporary.clear();
}

// Rewrites in place a file that has other names (hard links), so that every
// name keeps showing the same file: the complete new content is copied into
// it. Its old content is first copied beside it under a fixed name and
// flushed; that copy puts it back if the rewrite fails, stays if the program
// is killed half-way, and goes once the new content is flushed.
void RewriteTarget(Output& output)
{
    // The rewrite runs to its end, or is undone, before an interrupt counts.
    HoldInterrupts hold;
    Handle file{OpenIfSame(output.Target, output.Found, GENERIC_READ | GENERIC_WRITE)};
    if (!file.Valid())
        throw EFCreateError(output.Shown);
    // An existing copy may be the only whole one left by a run that was
    // killed: it is never overwritten.
    std::wstring backupName = RecoveryCopyName(output.Target);
    Handle backup{CreateFileW(backupName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (!backup.Valid())
        throw EFCreateError(ShownPath(backupName));
    if (!CopyWhole(file.H, backup.H)) {
        backup.Close();
        DeleteFileW(backupName.c_str());
        throw EWriteError();
    }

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
    switch (output.How) {
    case Way::Direct:
        if (!output.File.Close())
            throw EWriteError();
        return;
    case Way::Replace:
        ReplaceTarget(output);
        return;
    case Way::Rewrite:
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
