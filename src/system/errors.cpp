#include "system/errors.h"

namespace {

// The background writer notes its own, and hands it over when its failure
// is asked for.
thread_local SystemError noted;

}  // namespace

void NoteSystemError(const SystemError& error)
{
    noted = error;
}

SystemError NotedSystemError()
{
    return noted;
}

bool FailedBecause(const char* operation, const char* words)
{
    NoteSystemError(SystemError{operation, 0, words});
    return false;
}
