#include "system/errors.h"

#include <windows.h>

#include "system/windows/utf16_names.h"

bool Failed(const char* operation)
{
    NoteSystemError(SystemError{operation, static_cast<int>(GetLastError()), nullptr});
    return false;
}

std::string SystemErrorText(int code)
{
    // The system's own message, in the user's language, as the console shows it.
    wchar_t* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    if (length == 0 || text == nullptr)
        return "error " + std::to_string(static_cast<unsigned long>(code));
    std::u16string units(reinterpret_cast<const char16_t*>(text), length);
    LocalFree(text);
    // It ends its own line: the line is ours to end.
    while (!units.empty() && (units.back() == u'\r' || units.back() == u'\n' || units.back() == u' '))
        units.pop_back();
    return NameFromUtf16(units);
}
