#pragma once
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "system/named_file.h"

// Why a system operation failed: its name as the system calls it ("rename",
// "CreateFileW") and the system's own error code (errno, GetLastError()),
// or, where the system reported nothing wrong but the program found
// something (a file that changed while it was read), what it found, in
// words. No operation: none was noted.
struct SystemError {
    const char* Operation = nullptr;
    int Code = 0;
    const char* Words = nullptr;
};

// The error classes a run can end with. main turns an uncaught one into the
// failure report; nothing else catches them.
struct Exception : std::runtime_error {
    explicit Exception(const std::string& message, std::string name = {}, SystemError cause = {})
        : std::runtime_error(message), Name(std::move(name)), Cause(cause)
    {
    }
    virtual const char* ClassName() const { return "Exception"; }
    // The code address shown in the failure report. Fixed per class so that
    // the same failure always reads the same, run after run.
    virtual std::uint32_t CodeAddress() const { return 0x00401000; }
    // The file the failure concerns as the user named it (empty: the input),
    // and what the system said.
    std::string Name;
    SystemError Cause;
};

struct EStreamError : Exception {
    using Exception::Exception;
    const char* ClassName() const override { return "EStreamError"; }
    std::uint32_t CodeAddress() const override { return 0x00402A10; }
};

struct EFOpenError : EStreamError {
    EFOpenError(const NamedFile& file, SystemError cause)
        : EStreamError("Cannot open file " + file.Shown, file.Path, cause) {}
    const char* ClassName() const override { return "EFOpenError"; }
    std::uint32_t CodeAddress() const override { return 0x00402B24; }
};

struct EFCreateError : EStreamError {
    EFCreateError(const NamedFile& file, SystemError cause)
        : EStreamError("Cannot create file " + file.Shown, file.Path, cause) {}
    const char* ClassName() const override { return "EFCreateError"; }
    std::uint32_t CodeAddress() const override { return 0x00402C38; }
};

// Reading is only ever of the input (or of its bytes kept meanwhile).
struct EReadError : EStreamError {
    explicit EReadError(SystemError cause) : EStreamError("Stream read error", std::string(), cause) {}
    const char* ClassName() const override { return "EReadError"; }
    std::uint32_t CodeAddress() const override { return 0x00402D4C; }
};

struct EWriteError : EStreamError {
    EWriteError(std::string name, SystemError cause) : EStreamError("Stream write error", std::move(name), cause) {}
    const char* ClassName() const override { return "EWriteError"; }
    std::uint32_t CodeAddress() const override { return 0x00402E60; }
};

// The memory for the file cannot be had; `cause`, where the system said why.
inline EStreamError OutOfMemoryError(SystemError cause = SystemError{"allocate", 0, "out of memory"})
{
    return EStreamError("Out of memory while expanding memory stream", std::string(), cause);
}

// Why a file with a recovery copy beside it is refused: the copy, named by
// the failure, is the user's to look at first.
constexpr const char* kRecoveryCopyFound = "the old content of a save cut short, to look at first";

// Why a file found under the output's name is refused where no call failed.
constexpr const char* kChangedSinceFound = "changed since it was found";

// The system side notes why an operation failed at the failing call, before
// any other call can overwrite the system's error; the error thrown for the
// failure takes it from here. The last failure noted counts: a step that
// undoes something after a failure takes its cause first. Per thread.
void NoteSystemError(const SystemError& error);
SystemError NotedSystemError();

// Notes `operation`'s failure with the system's error as it stands (errno,
// GetLastError()); false, so that `return call() || Failed("call");` reads
// as it is meant. Each system's own.
bool Failed(const char* operation);
// Notes a failure that the system did not report: what was found, in words.
bool FailedBecause(const char* operation, const char* words);

// The system's own message for its error `code`, in the program's strings
// (on Windows WTF-8), without a line end. Each system's own.
std::string SystemErrorText(int code);
