#pragma once
// Saving the output. A save is begun before the input is read, takes the
// translated bytes piece by piece, and gives them the output's name only
// once all of them are written: a failed run leaves the old file as it was.
// The steps are the same on every system (app/save.cpp); each system only
// lends its operations (system/seam.h).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "system/named_file.h"

struct InputFile;
struct SaveSeam;

// The ways a save can go.
enum class SaveWay {
    Direct,   // a device, a pipe or one of the program's own descriptors takes the bytes as they come
    Replace,  // a temporary file is put in the output's place
    Rewrite,  // a file with other names gets the temporary file's content, a whole copy beside it meanwhile
};

// One save in progress.
struct Output;
struct OutputCloser {
    // Abandons an unfinished save: its temporary file is removed.
    void operator()(Output* output) const;
};
using OutputPtr = std::unique_ptr<Output, OutputCloser>;

// Works out where the bytes for `file` go (a temporary file beside it, a
// device, one of the program's own descriptors) and opens it. `input` is the
// input already open, so that a file converted in place is recognised.
// Throws EFCreateError.
OutputPtr BeginOutput(const NamedFile& file, const InputFile& input);
// The same over the operations of `seam` (a test's, say).
OutputPtr BeginOutputWith(const SaveSeam& seam, const NamedFile& file, const InputFile& input);

// Memory for the next piece (kPieceSize bytes) where the output writes in
// the background: reading straight into it saves a copy. Null where it
// writes in line. A piece taken goes back through WriteOutput.
std::uint8_t* OutputPiece(Output& output);

// Appends `size` bytes; false on any failure so far (a full disk, an I/O
// error). Where the output writes in the background, `data` must come from
// OutputPiece, and a failure may only show at FinishOutput.
bool WriteOutput(Output& output, const std::uint8_t* data, std::size_t size);

// Whether the bytes written can be read back and rewritten where they lie
// (a temporary file of the output's own, written in line): an input of no
// announced size is first kept there raw, then translated in place.
bool OutputRereadable(const Output& output);
bool ReadOutputAt(Output& output, std::int64_t offset, std::uint8_t* into, std::size_t size);
bool WriteOutputAt(Output& output, std::int64_t offset, const std::uint8_t* data, std::size_t size);

// Makes what was written the output's whole content: flushed, then put in
// the old file's place, or copied into it where it has other names. The
// input is still open (and is closed here first where the system cannot
// replace an open file). Throws EFCreateError or EWriteError.
void FinishOutput(Output& output, InputFile& input);
