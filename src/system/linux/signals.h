#pragma once
// The signals that would end the program: each first removes the temporary
// files that still have a name and leaves the console as it was found, then
// ends the program as the signal would have.
#include <csignal>

// Installs those handlers (except for a signal the program was started
// ignoring). Called at start; later calls do nothing.
void InstallCleanupHandlers();

// Has the handlers remove `name` in `folder` (at most two at once: a
// rewrite holds two); returns the slot to forget it by, -1 when none is
// free. Called with the signals blocked, so that a handler sees either no
// name or a whole one.
int NoteNamedTemporary(int folder, const char* name);
void ForgetNamedTemporary(int slot);

// Holds back, while it lives, the signals that would end the program.
struct InterruptsHeld {
    sigset_t Old;
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;
};
