// The pass that converts a file: each piece of the input is read, translated
// while it is still in cache, and written straight on. Memory stays the same
// whatever the file's size; the output's name gets the new content only when
// the whole input is in (see save.h), so a file can be converted in place.
#include "app/convert_file.h"

#include <cstring>
#include <exception>
#include <vector>

#include "app/progress_rule.h"
#include "app/work_table.h"
#include "library/kernels/kernels.h"
#include "system/errors.h"
#include "system/input.h"
#include "system/memory.h"
#include "app/save.h"
#include "system/piece.h"

namespace {

// Tells `progress` each position at which a star may be due in (from, to].
void ReportProgress(std::int64_t from, std::int64_t to, std::int64_t total, ProgressCallback progress)
{
    ForEachProgressStep(from, to, [&](std::int64_t position) { progress(position, total); });
}

// The length of the piece that starts at `done` of `size` bytes.
std::size_t PieceAt(std::int64_t done, std::int64_t size)
{
    return size - done < std::int64_t(kPieceSize) ? std::size_t(size - done) : kPieceSize;
}

// Closes the input however the conversion ends.
struct InputCloser {
    InputFile& File;
    ~InputCloser() { CloseInput(File); }
};

// The save and its first failure. A failure to create the output or to write
// it is raised only after the whole input has been read, as it would be if
// the file had been read whole before anything was written: every star is
// drawn, and a read error found on the way comes first.
struct Saving {
    std::string Name;  // the output's, as the user named it
    OutputPtr Out;
    std::exception_ptr Failure;

    // Where to read the next piece into: the output's own memory where it
    // writes in the background, `own` otherwise.
    std::uint8_t* Buffer(std::uint8_t* own)
    {
        std::uint8_t* piece = Out && !Failure ? OutputPiece(*Out) : nullptr;
        return piece != nullptr ? piece : own;
    }

    void Write(const std::uint8_t* data, std::size_t size)
    {
        if (Failure)
            return;
        if (!WriteOutput(*Out, data, size)) {
            Failure = std::make_exception_ptr(EWriteError(Name, NotedSystemError()));
            Out.reset();  // the partial temporary file goes at once
        }
    }

    // For an input with no size, which may never end, a failed write ends
    // the run at once: what was written goes, and its space is freed.
    [[noreturn]] void Stop()
    {
        SystemError cause = NotedSystemError();
        Out.reset();
        throw EWriteError(Name, cause);
    }

    void WriteOrStop(const std::uint8_t* data, std::size_t size)
    {
        if (!Failure && !WriteOutput(*Out, data, size))
            Stop();
    }
};

Saving BeginSaving(const NamedFile& file, const InputFile& input)
{
    Saving saving;
    saving.Name = file.Path;
    try {
        saving.Out = BeginOutput(file, input);
    } catch (const EFCreateError&) {
        saving.Failure = std::current_exception();
    }
    return saving;
}

// Translates and saves `size` bytes that `read(into, want)` delivers, `want`
// never more than one piece. A source that ends early is a read error.
template <class Read>
void TranslateAndSave(Read read, std::int64_t size, std::uint8_t* piece, Saving& saving,
                      ProgressCallback progress)
{
    for (std::int64_t done = 0; done < size;) {
        std::size_t want = PieceAt(done, size);
        std::uint8_t* buffer = saving.Buffer(piece);
        if (read(buffer, want) != want)
            throw EReadError(SystemError{"read", 0, "it ended before its size"});  // the input shrank under us
        TranslatePiece(buffer, want, WorkTable, done, size, progress);
        saving.Write(buffer, want);
        done += static_cast<std::int64_t>(want);
    }
}

// An input that announces no size, read as it comes. Without a display
// nothing needs the size: each piece goes straight on.
void StreamUnsized(InputFile& input, std::uint8_t* piece, Saving& saving)
{
    for (;;) {
        std::uint8_t* buffer = saving.Buffer(piece);
        std::size_t got = ReadInput(input, buffer, kPieceSize);
        if (got == 0)
            return;
        TranslatePiece(buffer, got, WorkTable, 0, 0, nullptr);
        saving.WriteOrStop(buffer, got);
        if (got < kPieceSize)
            return;
    }
}

// Reads an input that announces no size to its end, handing each piece to
// `keep`; returns the size.
template <class Keep>
std::int64_t ReadToTheEnd(InputFile& input, std::uint8_t* piece, Keep keep)
{
    std::int64_t size = 0;
    for (;;) {
        std::size_t got = ReadInput(input, piece, kPieceSize);
        if (got == 0)
            return size;
        keep(piece, got);
        size += static_cast<std::int64_t>(got);
        if (got < kPieceSize)
            return size;
    }
}

// The stars need the size before the first of them, so an input that
// announces none is first read to its end. Its raw bytes wait in the
// output's own temporary file and are then translated where they lie: one
// copy on disk. Where the output is a device or a pipe they wait in an
// unnamed scratch file instead, or, where none can be had, in memory one
// piece at a time (never a second copy of what is already held).
void SpoolThenConvert(InputFile& input, std::uint8_t* piece, Saving& saving, ProgressCallback progress)
{
    if (saving.Failure) {
        // Nothing can be saved, but the stars are due all the same.
        std::int64_t size = ReadToTheEnd(input, piece, [](const std::uint8_t*, std::size_t) {});
        ReportProgress(0, size, size, progress);
        return;
    }
    Output& out = *saving.Out;
    if (OutputRereadable(out)) {
        std::int64_t size = ReadToTheEnd(input, piece, [&](const std::uint8_t* data, std::size_t got) {
            saving.WriteOrStop(data, got);
        });
        for (std::int64_t done = 0; done < size;) {
            std::size_t want = PieceAt(done, size);
            if (!ReadOutputAt(out, done, piece, want))
                saving.Stop();
            TranslatePiece(piece, want, WorkTable, done, size, progress);
            if (!WriteOutputAt(out, done, piece, want))
                saving.Stop();
            done += static_cast<std::int64_t>(want);
        }
        return;
    }

    InputFile scratch;
    bool onDisk = OpenScratch(scratch);
    InputCloser closeScratch{scratch};
    std::vector<WorkMemory> held;
    std::int64_t size = ReadToTheEnd(input, piece, [&](const std::uint8_t* data, std::size_t got) {
        if (!onDisk) {
            held.push_back(TakeMemory(kPieceSize));
            std::memcpy(held.back().get(), data, got);
        } else if (!WriteScratch(scratch, data, got)) {
            saving.Stop();
        }
    });
    if (onDisk) {
        if (!RewindScratch(scratch, size))
            saving.Stop();
        TranslateAndSave([&](std::uint8_t* into, std::size_t want) { return ReadInput(scratch, into, want); },
                         size, piece, saving, progress);
        return;
    }
    std::size_t next = 0;
    TranslateAndSave(
        [&](std::uint8_t* into, std::size_t want) {
            std::memcpy(into, held[next].get(), want);
            held[next++].reset();
            return want;
        },
        size, piece, saving, progress);
}

}  // namespace

void TranslatePiece(std::uint8_t* data, std::size_t size, const std::uint8_t* table,
                    std::int64_t offset, std::int64_t total, ProgressCallback progress)
{
    SelectedKernel()(data, size, table);
    if (progress == nullptr)
        return;
    ReportProgress(offset, offset + static_cast<std::int64_t>(size), total, progress);
}

void ConvertFile(const NamedFile& inputName, const NamedFile& outputName, ProgressCallback progress)
{
    InputFile input = OpenInput(inputName);
    InputCloser closeInput{input};
    WorkMemory piece = TakeMemory(kPieceSize);
    Saving saving = BeginSaving(outputName, input);

    if (input.Size >= 0)
        TranslateAndSave([&](std::uint8_t* into, std::size_t want) { return ReadInput(input, into, want); },
                         input.Size, piece.get(), saving, progress);
    else if (progress == nullptr)
        StreamUnsized(input, piece.get(), saving);
    else
        SpoolThenConvert(input, piece.get(), saving, progress);

    if (saving.Failure)
        std::rethrow_exception(saving.Failure);
    FinishOutput(*saving.Out, input);
}
