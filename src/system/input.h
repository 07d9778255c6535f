#pragma once
// Reading the input, one piece at a time.
#include <cstddef>
#include <cstdint>
#include <string>

#include "system/digest.h"
#include "system/named_file.h"

struct InputFile {
    std::intptr_t Handle = -1;  // the system's handle (a descriptor, a HANDLE)
    std::int64_t Size = -1;     // the size announced in advance; -1: none (pipes, /proc)
    std::string Path;           // the path it was opened by
    // Of every byte read, where the file's change time is too recent to
    // tell a later change (see ContentMustTell): what the file must
    // still hold for its conversion to take its place.
    ContentDigest Read;
    // Where a file of known size is read to, and its modification time
    // (seconds, nanoseconds) when opened: a write by its last byte fails
    // the read. -1: nothing to watch (a scratch file, a stream).
    std::int64_t Position = 0;
    std::int64_t ModifiedAt[2] = {-1, -1};
    bool Checked = false;  // its last byte is in, and it was found as opened
};

// Opens the file for reading and learns its size where it has one.
// Throws EFOpenError.
InputFile OpenInput(const NamedFile& file);

// Reads until `want` bytes are in or the input ends; returns the count read.
// Throws EReadError, also when a file of known size changed while it was
// read (found when its last byte is in).
std::size_t ReadInput(InputFile& input, std::uint8_t* into, std::size_t want);

void CloseInput(InputFile& input);

// An unnamed scratch file in the user's temporary folder (gone when closed),
// for the raw bytes of an input that announces no size until that size is
// known, where the output cannot hold them itself (a device, a pipe). False
// when none can be had.
bool OpenScratch(InputFile& scratch);

// Appends to the scratch file; false on failure (a full disk).
bool WriteScratch(InputFile& scratch, const std::uint8_t* data, std::size_t size);

// Makes the scratch file an input of `size` bytes, read from its start.
bool RewindScratch(InputFile& scratch, std::int64_t size);
