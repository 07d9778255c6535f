#include "system/linux/signals.h"

#include <array>
#include <cstring>
#include <unistd.h>

#include "system/console.h"
#include "system/linux/system_calls.h"

namespace {

// Every signal whose default action ends the program; SIGPIPE and SIGXFSZ
// are ignored instead (a failed write is reported), SIGKILL and SIGSTOP
// cannot be caught, and the faults (SIGSEGV and the like) are bugs.
constexpr int kEndingSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGVTALRM,
                                  SIGPROF, SIGXCPU, SIGIO, SIGPWR, SIGSTKFLT};

// The named temporary files, for the signal handler to remove (a rewrite
// holds two at once). Set and cleared only while the signals are blocked, so
// a handler sees either no file or a complete name.
struct Pending {
    int Folder = -1;
    std::array<char, 256> Name;
};
std::array<Pending, 2> pending;

extern "C" void RemoveTemporaryAndDie(int signal)
{
    for (const Pending& file : pending)
        if (file.Folder >= 0)
            os.unlinkat(file.Folder, file.Name.data(), 0);
    ConsoleRestoreForSignal();
    // SA_RESETHAND has restored the default action; the signal raised again
    // is delivered as the handler returns and ends the program by it.
    os.raise(signal);
}

}  // namespace

int NoteNamedTemporary(int folder, const char* name)
{
    std::size_t size = std::strlen(name) + 1;
    for (std::size_t slot = 0; slot < pending.size(); ++slot) {
        if (pending[slot].Folder >= 0 || size > pending[slot].Name.size())
            continue;
        std::memcpy(pending[slot].Name.data(), name, size);
        pending[slot].Folder = folder;
        return static_cast<int>(slot);
    }
    return -1;
}

void ForgetNamedTemporary(int slot)
{
    if (slot >= 0)
        pending[static_cast<std::size_t>(slot)].Folder = -1;
}

void InstallCleanupHandlers()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int signal : kEndingSignals) {
        struct sigaction old;
        if (os.sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;  // started ignoring it (nohup): keep ignoring it
        struct sigaction action = {};
        action.sa_handler = RemoveTemporaryAndDie;
        action.sa_flags = SA_RESETHAND;
        sigfillset(&action.sa_mask);
        os.sigaction(signal, &action, nullptr);
    }
}

InterruptsHeld::InterruptsHeld()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : kEndingSignals)
        sigaddset(&set, signal);
    os.sigprocmask(SIG_BLOCK, &set, &Old);
}

InterruptsHeld::~InterruptsHeld()
{
    os.sigprocmask(SIG_SETMASK, &Old, nullptr);
}
