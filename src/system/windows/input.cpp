// Reading the input on Windows, one piece at a time through ReadFile, and the
// scratch file for an input that announces no size.
#include "system/input.h"

#include "system/errors.h"
#include "system/windows/files.h"

namespace {

HANDLE AsHandle(const InputFile& input)
{
    return reinterpret_cast<HANDLE>(input.Handle);
}

std::intptr_t FromHandle(HANDLE handle)
{
    return reinterpret_cast<std::intptr_t>(handle);
}

}  // namespace

InputFile OpenInput(const NamedFile& file)
{
    std::wstring path = ChosenPath(file);
    Handle in{path.empty() ? INVALID_HANDLE_VALUE
                           : CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    if (!in.Valid()) {
        if (path.empty())
            NoteSystemError(SystemError{"CreateFileW", ERROR_INVALID_NAME, nullptr});
        else
            Failed("CreateFileW");
        throw EFOpenError(file, NotedSystemError());
    }
    InputFile input;
    if (GetFileType(in.H) == FILE_TYPE_DISK) {
        BY_HANDLE_FILE_INFORMATION info;
        if (GetFileInformationByHandle(in.H, &info) && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            throw EFOpenError(file, SystemError{"CreateFileW", 0, "it is a folder"});
        // A file half-rewritten by a run that was killed: its old content
        // is in the copy, which the user may still need.
        std::wstring copy = RecoveryCopyOf(in.H, FinalPath(in.H, path));
        if (!copy.empty())
            throw EFCreateError(NamedFile{ShownPath(copy), ShownPath(copy)},
                                SystemError{"CreateFileW", 0, kRecoveryCopyFound});
        LARGE_INTEGER length;
        if (GetFileSizeEx(in.H, &length))
            input.Size = length.QuadPart;
    }
    // Devices and pipes announce no size: they are read to their end.
    input.Handle = FromHandle(in.H);
    input.Path = file.Path;
    in.H = INVALID_HANDLE_VALUE;
    return input;
}

std::size_t ReadInput(InputFile& input, std::uint8_t* into, std::size_t want)
{
    return ReadUpTo(AsHandle(input), into, want);
}

void CloseInput(InputFile& input)
{
    if (input.Handle != -1 && input.Handle != 0)
        CloseHandle(AsHandle(input));  // only read: a failure to close loses nothing
    input.Handle = -1;
}

bool OpenScratch(InputFile& scratch)
{
    // The system deletes the file when its handle closes, however the
    // program ends.
    constexpr DWORD kAccess = GENERIC_READ | GENERIC_WRITE | DELETE;
    constexpr DWORD kFlags = FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE |
                             FILE_FLAG_SEQUENTIAL_SCAN;
    std::wstring name;
    wchar_t folder[MAX_PATH + 1];
    DWORD n = GetTempPathW(MAX_PATH + 1, folder);
    if (n == 0 || n > MAX_PATH)
        return false;
    HANDLE file = CreateUniqueFile(folder, L"input", kAccess, kFlags, name);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    scratch.Handle = FromHandle(file);
    scratch.Size = -1;
    return true;
}

bool WriteScratch(InputFile& scratch, const std::uint8_t* data, std::size_t size)
{
    return WriteAll(AsHandle(scratch), data, size);
}

bool RewindScratch(InputFile& scratch, std::int64_t size)
{
    LARGE_INTEGER start{};
    if (!SetFilePointerEx(AsHandle(scratch), start, nullptr, FILE_BEGIN))
        return Failed("SetFilePointerEx");
    scratch.Size = size;
    return true;
}
