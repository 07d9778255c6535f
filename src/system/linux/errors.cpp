#include "system/errors.h"

#include <cerrno>
#include <cstring>

bool Failed(const char* operation)
{
    NoteSystemError(SystemError{operation, errno, nullptr});
    return false;
}

std::string SystemErrorText(int code)
{
    // strerror's own text, in the language of the locale the program runs
    // in (the C library's own, as the program sets none).
    char buffer[256];
    return strerror_r(code, buffer, sizeof buffer);
}
