#include "system/windows/files.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "system/errors.h"
#include "system/names.h"
#include "system/windows/utf16_names.h"

namespace {

// Per call: the calls count in DWORDs, and network redirectors refuse very
// large single transfers.
constexpr DWORD kMaxIo = DWORD(1) << 24;

DWORD Piece(std::size_t left)
{
    return left < kMaxIo ? static_cast<DWORD>(left) : kMaxIo;
}

bool StartsWith(const std::wstring& text, const wchar_t* start)
{
    return text.rfind(start, 0) == 0;
}

// A wide name in the program's form, WTF-8.
std::string Wtf8(std::wstring_view name)
{
    return NameFromUtf16(std::u16string(name.begin(), name.end()));
}

// A name in the program's form (WTF-8) in the wide one.
std::wstring WideName(std::string_view name)
{
    std::u16string units = Utf16FromName(name);
    return std::wstring(units.begin(), units.end());
}

// The program's ASCII names in the wide form the system calls take.
std::wstring Wide(std::string_view ascii)
{
    return std::wstring(ascii.begin(), ascii.end());
}

const std::wstring kRecoverySuffix = Wide(kRecoveryCopyEnding);

// The recovery copy's name beside a file called `name` (no folder).
std::wstring CopyNameBeside(std::wstring_view name)
{
    return WideName(RecoveryCopyName(Wtf8(name)));
}

std::wstring UpperCasedName(const std::wstring& name)
{
    return WideName(UpperCase(Wtf8(name)));
}

// Whether the folder holds an entry spelled exactly as the last name of
// `path` (the system's own lookup may ignore case, even in a folder that
// tells case apart).
bool HasEntrySpelled(const std::wstring& path)
{
    std::wstring name = path.substr(FolderOf(path).size());
    // These would be taken as a pattern to match.
    if (name.empty() || name.find_first_of(L"*?<>\"") != std::wstring::npos)
        return false;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW(path.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return false;
    FindClose(search);
    return name == found.cFileName;
}

// Whether a file (not a folder) is at `path`; false with `failed` set where
// the system could not say (anything but "no such file").
bool IsFileAt(const std::wstring& path, bool& failed)
{
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        failed = failed || (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND);
        return false;
    }
    return !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool EndsWith(const std::wstring& text, std::wstring_view end)
{
    return text.size() > end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names in `folder` whose recovery copy is called `copy`: the name
// without the ending, or, for a shortened one, every name that begins as it
// does and shortens to it.
std::vector<std::wstring> NamesWithCopy(const std::wstring& folder, const std::wstring& copy)
{
    std::wstring stem = copy.substr(0, copy.size() - kRecoverySuffix.size());
    std::vector<std::wstring> names{folder + stem};
    std::size_t mark = stem.size() >= 9 ? stem.size() - 9 : std::wstring::npos;
    if (mark == std::wstring::npos || stem[mark] != L'~')
        return names;
    std::wstring start = stem.substr(0, mark);
    if (start.find_first_of(L"*?<>\"") != std::wstring::npos)
        return names;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((folder + start + L"*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch,
                                     nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return names;
    do {
        std::wstring name = found.cFileName;
        if (name != stem && CopyNameBeside(name) == copy)
            names.push_back(folder + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
    return names;
}

}  // namespace

std::wstring SystemPath(const std::string& name)
{
    std::wstring path = WideName(name);
    if (path.empty() || StartsWith(path, L"\\\\?\\") || StartsWith(path, L"\\??\\"))
        return path;
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
        if (n == 0)
            return {};
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);  // n is then the size needed, the final zero included
    }
    if (StartsWith(full, L"\\\\.\\") || StartsWith(full, L"\\\\?\\"))
        return full;  // a device, a pipe
    if (StartsWith(full, L"\\\\"))
        return L"\\\\?\\UNC\\" + full.substr(2);  // \\server\share\...
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        return L"\\\\?\\" + full;
    return full;
}

std::wstring ChosenPath(const NamedFile& file)
{
    std::wstring typed = SystemPath(file.Path);
    std::wstring folder = FolderOf(typed);
    // The folders stay as typed: only the file's own name falls back.
    std::wstring upper = folder + UpperCasedName(typed.substr(folder.size()));
    if (upper == typed || HasEntrySpelled(typed))
        return typed;
    return upper;
}

std::wstring FinalPath(HANDLE file, const std::wstring& typed)
{
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        DWORD n = GetFinalPathNameByHandleW(file, path.data(), static_cast<DWORD>(path.size()),
                                            FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0)
            break;
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(n);  // n is then the size needed, the final zero included
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(typed.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return typed;
    FindClose(search);
    return FolderOf(typed) + found.cFileName;
}

std::string ShownPath(const std::wstring& path)
{
    std::wstring shown = path;
    if (StartsWith(shown, L"\\\\?\\UNC\\"))
        shown = L"\\\\" + shown.substr(8);
    else if (StartsWith(shown, L"\\\\?\\"))
        shown = shown.substr(4);
    return NameFromUtf16(std::u16string(shown.begin(), shown.end()));
}

bool IdentityOf(HANDLE file, FileIdentity& identity)
{
    FILE_ID_INFO id;
    if (GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id)) {
        identity.Volume = id.VolumeSerialNumber;
        identity.Id = id.FileId;
        return true;
    }
    // Systems before Windows 8: the older, shorter identity.
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(file, &info))
        return false;
    identity = FileIdentity{};
    identity.Volume = info.dwVolumeSerialNumber;
    ULONGLONG index = (ULONGLONG(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    static_assert(sizeof index <= sizeof identity.Id.Identifier);
    std::memcpy(identity.Id.Identifier, &index, sizeof index);
    return true;
}

bool SameFile(const FileIdentity& a, const FileIdentity& b)
{
    return a.Volume == b.Volume && std::memcmp(a.Id.Identifier, b.Id.Identifier, sizeof a.Id.Identifier) == 0;
}

std::wstring NameBeside(std::wstring_view name, std::wstring_view before, std::wstring_view after)
{
    return WideName(::NameBeside(Wtf8(name), Wtf8(before), Wtf8(after)));
}

std::wstring RecoveryCopyName(const std::wstring& path)
{
    std::wstring folder = FolderOf(path);
    return folder + CopyNameBeside(std::wstring_view(path).substr(folder.size()));
}

std::wstring RecoveryCopyOf(HANDLE file, const std::wstring& path)
{
    // A lookup that fails tells nothing: the file itself is refused.
    bool failed = false;
    std::wstring own = RecoveryCopyName(path);
    if (IsFileAt(own, failed))
        return own;
    if (failed)
        return path;
    // A file with other names may have its copy beside one of them: any
    // copy in the folder whose name, without the ending, reaches this file.
    BY_HANDLE_FILE_INFORMATION info;
    FileIdentity identity;
    if (!GetFileInformationByHandle(file, &info) || !IdentityOf(file, identity))
        return path;
    if (info.nNumberOfLinks < 2)
        return {};
    std::wstring folder = FolderOf(path);
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileExW((folder + L"*" + std::wstring(kRecoverySuffix)).c_str(), FindExInfoBasic, &found,
                                     FindExSearchNameMatch, nullptr, 0);
    if (search == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_NOT_FOUND ? std::wstring() : path;
    std::wstring copy;
    do {
        std::wstring name = found.cFileName;
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !EndsWith(name, kRecoverySuffix))
            continue;
        for (const std::wstring& other : NamesWithCopy(folder, name)) {
            Handle named{CreateFileW(other.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_BACKUP_SEMANTICS, nullptr)};
            FileIdentity otherIdentity;
            if (!named.Valid()) {
                DWORD error = GetLastError();
                if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
                    copy = path;
                continue;
            }
            if (!IdentityOf(named.H, otherIdentity))
                copy = path;
            else if (SameFile(identity, otherIdentity))
                copy = folder + name;
        }
    } while (copy.empty() && FindNextFileW(search, &found));
    FindClose(search);
    return copy;
}

std::wstring FolderOf(const std::wstring& path)
{
    std::size_t cut = path.find_last_of(L'\\');
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

std::size_t ReadUpTo(HANDLE in, std::uint8_t* into, std::size_t want)
{
    std::size_t got = 0;
    while (got < want) {
        DWORD n = 0;
        if (!ReadFile(in, into + got, Piece(want - got), &n, nullptr)) {
            DWORD error = GetLastError();
            // The other end of a pipe has closed it, or its server has
            // disconnected (the usual way a pipe server ends): the input is
            // complete.
            if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA ||
                error == ERROR_HANDLE_EOF)
                break;
            // A message pipe: the rest of the message follows in the next read.
            if (error != ERROR_MORE_DATA)
                throw EReadError(SystemError{"ReadFile", static_cast<int>(error), nullptr});
        } else if (n == 0) {
            break;
        }
        got += n;
    }
    return got;
}

bool WriteAll(HANDLE out, const std::uint8_t* data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        DWORD n = 0;
        if (!WriteFile(out, data + done, Piece(size - done), &n, nullptr) || n == 0)
            return Failed("WriteFile");
        done += n;
    }
    return true;
}

bool SetDeleteOnClose(HANDLE file, bool del)
{
    FILE_DISPOSITION_INFO info{};
    info.DeleteFile = del ? TRUE : FALSE;
    return SetFileInformationByHandle(file, FileDispositionInfo, &info, sizeof info) != 0 ||
           Failed("SetFileInformationByHandle");
}

HANDLE CreateUniqueFile(const std::wstring& folder, const std::wstring& stem, DWORD access, DWORD flags,
                        std::wstring& name, SECURITY_ATTRIBUTES* security)
{
    std::string unique = std::to_string(GetCurrentProcessId()) + "-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = folder + WideName(TemporaryName(Wtf8(stem), unique + std::to_string(attempt) + ".tmp"));
        HANDLE file = CreateFileW(name.c_str(), access, 0, security, CREATE_NEW, flags, nullptr);
        if (file != INVALID_HANDLE_VALUE)
            return file;
        if (GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    Failed("CreateFileW");
    return INVALID_HANDLE_VALUE;
}

bool MakePrivateSecurity(PrivateSecurity& security)
{
    Handle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token.H)) {
        token.H = INVALID_HANDLE_VALUE;
        return Failed("OpenProcessToken");
    }
    DWORD needed = 0;
    GetTokenInformation(token.H, TokenUser, nullptr, 0, &needed);
    if (needed == 0)
        return Failed("GetTokenInformation");
    security.User.assign(needed, 0);
    if (!GetTokenInformation(token.H, TokenUser, security.User.data(), needed, &needed))
        return Failed("GetTokenInformation");
    PSID user = reinterpret_cast<TOKEN_USER*>(security.User.data())->User.Sid;
    security.Acl.assign(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user), 0);
    auto* acl = reinterpret_cast<ACL*>(security.Acl.data());
    if (!InitializeAcl(acl, static_cast<DWORD>(security.Acl.size()), ACL_REVISION))
        return Failed("InitializeAcl");
    if (!AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user))
        return Failed("AddAccessAllowedAce");
    // Protected: nothing the folder passes on to its files is added.
    if (!InitializeSecurityDescriptor(&security.Descriptor, SECURITY_DESCRIPTOR_REVISION))
        return Failed("InitializeSecurityDescriptor");
    if (!SetSecurityDescriptorDacl(&security.Descriptor, TRUE, acl, FALSE))
        return Failed("SetSecurityDescriptorDacl");
    if (!SetSecurityDescriptorControl(&security.Descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
        return Failed("SetSecurityDescriptorControl");
    security.Attributes.nLength = sizeof security.Attributes;
    security.Attributes.lpSecurityDescriptor = &security.Descriptor;
    security.Attributes.bInheritHandle = FALSE;
    return true;
}
