#pragma once
// What reading and saving share on Windows: handles, the system's form of a
// path, whole reads and writes, files made beside another.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>
#include <windows.h>

#include "system/named_file.h"

// Closes the handle however the scope is left.
struct Handle {
    HANDLE H = INVALID_HANDLE_VALUE;
    Handle() = default;
    explicit Handle(HANDLE h) : H(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        if (H != INVALID_HANDLE_VALUE)
            CloseHandle(H);
    }
    bool Valid() const { return H != INVALID_HANDLE_VALUE; }
    // Closes now; false when the system reports a failure.
    bool Close()
    {
        HANDLE h = H;
        H = INVALID_HANDLE_VALUE;
        return h == INVALID_HANDLE_VALUE || CloseHandle(h) != 0;
    }
};

// Other programs may read, write, rename or delete the file meanwhile, as on
// Linux.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The path to hand the wide calls for one of the program's names (WTF-8):
// made absolute and given the "\\?\" prefix, so that no length limit applies
// and the name reaches the file system as the system itself reads it (a
// relative name, "/" as a separator, "." and "..", the dots and spaces that
// end a name). Device names ("NUL", "\\.\pipe\...") and names already in
// that form are left as they are. Empty when there is no such path.
std::wstring SystemPath(const std::string& name);

// The system path at which to find `file`, or create it: its spelling as
// typed where a file has exactly that spelling, else the typed folders and
// the file's own name upper-cased. On an ordinary folder, which ignores
// case, both reach the same file; in a case-sensitive one, the file named is
// the file found, and a folder is only ever the one typed.
std::wstring ChosenPath(const NamedFile& file);

// The path the system itself uses for an open file: through any symbolic
// link, and with the spelling on disk. Where the system cannot tell (some
// give no answer past 260 characters), `typed` with its last name spelled
// as on disk.
std::wstring FinalPath(HANDLE file, const std::wstring& typed);

// A system path as a message shows it: without the "\\?\" prefix, WTF-8.
std::string ShownPath(const std::wstring& path);

// Which file a handle is open on: the same identity is the same file,
// whatever name reached it.
struct FileIdentity {
    ULONGLONG Volume = 0;
    FILE_ID_128 Id{};
};
bool IdentityOf(HANDLE file, FileIdentity& identity);
bool SameFile(const FileIdentity& a, const FileIdentity& b);

// The recovery copy that the file open as `file`, found at `path` (its
// final path), has: empty when it has none; `path` itself where a lookup
// failed otherwise than with "no such file", which tells nothing. While a
// file has one, no run reads or writes it by any of its names. Throws
// nothing.
std::wstring RecoveryCopyOf(HANDLE file, const std::wstring& path);

// NameBeside (system/names.h) for the system's wide names.
std::wstring NameBeside(std::wstring_view name, std::wstring_view before, std::wstring_view after);

// The recovery copy's path beside a file at `path`: its name and
// ".zemrik-backup", shortened as NameBeside says.
std::wstring RecoveryCopyName(const std::wstring& path);

// The folder part of a system path, its last backslash included.
std::wstring FolderOf(const std::wstring& path);

// Reads until `want` bytes are in or the input ends (a pipe whose writer has
// gone or disconnected ends it too); returns the count read. Throws
// EReadError.
std::size_t ReadUpTo(HANDLE in, std::uint8_t* into, std::size_t want);

bool WriteAll(HANDLE out, const std::uint8_t* data, std::size_t size);

// Whether the system deletes the file when its last handle closes.
bool SetDeleteOnClose(HANDLE file, bool del);

// Creates a new, empty file in `folder` under a hidden name made from
// `stem` that no user file would have (".", `stem`, ".zemrik-", the process
// and an attempt number, ".tmp", shortened as NameBeside says), with
// `security` where given; its name goes to `name`.
HANDLE CreateUniqueFile(const std::wstring& folder, const std::wstring& stem, DWORD access, DWORD flags,
                        std::wstring& name, SECURITY_ATTRIBUTES* security = nullptr);

// Security that lets the user the program runs as, alone, at a file, and
// takes nothing from the folder's access list: for a copy of content that
// others may not be allowed to read. Filled in place (it points into
// itself), so it is not copied.
struct PrivateSecurity {
    std::vector<BYTE> User;  // the process token's user
    std::vector<BYTE> Acl;
    SECURITY_DESCRIPTOR Descriptor{};
    SECURITY_ATTRIBUTES Attributes{};
    PrivateSecurity() = default;
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;
};
// False, with the cause noted, where it cannot be made.
bool MakePrivateSecurity(PrivateSecurity& security);
