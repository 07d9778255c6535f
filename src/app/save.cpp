// The steps of saving, alike on every system, over the operations the
// system lends (system/seam.h). Three ways:
// - a name not yet taken, or a file a new one may stand in for, gets a
//   temporary file beside it that is flushed and put in its place once
//   complete;
// - a file with other names (or one that a new file could not stand in
//   for) is rewritten in place from that complete temporary file, after a
//   recovery copy of its old content is on disk beside it;
// - devices, pipes and the descriptors the program was started with take
//   the bytes directly.
// Whichever way, the output's name is only ever given a result when it still
// holds the very file (or still no file) the run found there at the start:
// a change made meanwhile by another program is never overwritten. No lock
// is taken for that: a replacement is swapped in under the name in one step,
// and swapped back out if what it took the place of is not the file found.
#include "app/save.h"

#include "system/digest.h"
#include "system/errors.h"
#include "system/file_state.h"
#include "system/input.h"
#include "system/seam.h"

struct Output {
    const SaveSeam* Seam = nullptr;
    SystemSave* System = nullptr;
    NamedFile File;
    SaveWay Way = SaveWay::Direct;
    bool Existed = false;   // a file was found under the name
    FileState Found;        // that file as found
    bool ContentIsInputs = false;  // its content is the input's, digested as read
    bool Marked = false;    // the target carries the recovery copy's mark
};

void OutputCloser::operator()(Output* output) const
{
    if (output->System != nullptr)
        output->Seam->Close(output->System);
    delete output;
}

namespace {

// Holds interrupts back while it lives.
struct Held {
    const SaveSeam& Seam;
    explicit Held(const SaveSeam& seam) : Seam(seam) { Seam.HoldInterrupts(); }
    ~Held() { Seam.ReleaseInterrupts(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
};

// What the file found must still be. Where it is the input, digested as it
// is read, its content must be what the input read.
FileState AsFound(const Output& out, const InputFile& input)
{
    FileState found = out.Found;
    if (out.ContentIsInputs)
        found.Content = FinishDigest(input.Read);
    return found;
}

// How a file is judged to be the one found: unchanged in all that its
// times show; or, where something of the run's own moved its change time (a
// swap, the mark), in all else anyone may change about it.
enum class Judged { ByItsTimes, ButItsChangeTime };

// Whether `file` is still the file found, judged as `judged` says, its
// content read too where `content` and only that can tell; false, with the
// cause noted, where it is not, or where it cannot be looked at: a failure
// is neither a change nor the lack of one. `refused` names what is refused.
bool LooksAsFound(Output& out, const InputFile& input, Looked file, Judged judged, bool content,
                  const char* refused)
{
    const SaveSeam& seam = *out.Seam;
    SystemSave& s = *out.System;
    FileState found = AsFound(out, input);
    bool all = judged == Judged::ButItsChangeTime;
    content = content && found.ByContent;
    FileState now;
    if (!seam.Look(s, file, all, content, now))
        return false;
    if (!(all ? UnchangedButItsChangeTime(now, found) : Unchanged(now, found)))
        return FailedBecause(refused, kChangedSinceFound);
    // Read only once all else agrees: never a file put there instead,
    // which might not end.
    if (!content)
        return true;
    if (!seam.DigestLooked(s, file, now.Content))
        return false;
    now.ByContent = true;
    return SameContent(now, found) || FailedBecause(refused, kChangedSinceFound);
}

// The recovery copy cannot be made: it is named, as the user will look for it.
EFCreateError CopyRefused(Output& out)
{
    SystemError cause = NotedSystemError();
    std::string path = out.Seam->CopyShownPath(*out.System);
    return EFCreateError(NamedFile{path, path}, cause);
}

// The copy's name goes for good before the mark: a mark with no copy counts
// for nothing, a copy with no mark still stops runs by its name. False when
// the system cannot say both are gone.
bool DropRecoveryCopy(Output& out)
{
    const SaveSeam& seam = *out.Seam;
    SystemSave& s = *out.System;
    bool dropped = seam.Unplace(s, SaveFile::Copy) && seam.FlushNames(s, SaveFile::Target);
    SystemError cause = NotedSystemError();
    if (out.Marked) {
        bool cleared = seam.ClearMark(s) && seam.FlushFile(s, SaveFile::Target);
        if (!dropped)
            NoteSystemError(cause);  // the first failure is the one to report
        dropped = cleared && dropped;
    }
    return dropped;
}

// The old content of the target, whole and flushed beside it under its own
// name, with the target marked as having it, before the first byte of the
// target changes.
void MakeRecoveryCopy(Output& out)
{
    const SaveSeam& seam = *out.Seam;
    SystemSave& s = *out.System;
    // Nobody but its maker can read it until it has the file's own
    // permissions.
    if (!seam.CreateCopy(s))
        throw CopyRefused(out);
    if (!seam.CopyContent(s, SaveFile::Target, SaveFile::Copy) || !seam.FlushFile(s, SaveFile::Copy))
        throw EWriteError(out.File.Path, NotedSystemError());
    if (seam.Permissions && !seam.CopyPermissions(s))
        throw CopyRefused(out);
    // The mark first, then the name: a kill between them leaves a mark whose
    // copy does not exist, which counts for nothing. The mark is only ever
    // added, never put over one already there: another rewrite's (or a
    // killed one's) stops this one, so two never overlap. A file system that
    // keeps no marks has the copy's name, taken only where free, to tell.
    switch (seam.Marks ? seam.SetMark(s) : MarkResult::Unsupported) {
    case MarkResult::Marked:
        out.Marked = true;
        break;
    case MarkResult::Unsupported:
        break;
    case MarkResult::Refused:
        throw EFCreateError(out.File, NotedSystemError());
    case MarkResult::Failed:
        throw EWriteError(out.File.Path, NotedSystemError());
    }
    // Undone as far as it goes where it fails: the failure is reported
    // all the same, and what stays is harmless (a mark with no copy counts
    // for nothing; a copy of the unchanged file stops later runs by its
    // name until the user removes it).
    if (!seam.Place(s, SaveFile::Copy)) {
        EFCreateError refused = CopyRefused(out);
        if (out.Marked)
            seam.ClearMark(s);
        throw refused;
    }
    // The mark reaches the disk before the first byte of the file changes,
    // as the copy's name does: else a power loss can leave the file
    // half-written with only that name beside it to tell, and a run by
    // another of its names reads it.
    if (!seam.FlushNames(s, SaveFile::Copy) || (out.Marked && !seam.FlushFile(s, SaveFile::Target))) {
        EWriteError failed(out.File.Path, NotedSystemError());
        seam.Unplace(s, SaveFile::Copy);
        if (out.Marked)
            seam.ClearMark(s);
        throw failed;
    }
}

// What writing took from the target (set-id bits, capabilities), put back.
bool PutBackPrivileges(Output& out)
{
    return !out.Seam->Permissions || out.Seam->PutBackPrivileges(*out.System);
}

// A file with other names, one mounted over its name, or one a new file
// could not stand in for: the complete new content is copied into it, with
// a recovery copy of the old content on disk first.
void FinishRewrite(Output& out, const InputFile& input)
{
    const SaveSeam& seam = *out.Seam;
    SystemSave& s = *out.System;
    // Still the file found, unchanged, and still under the output's name
    // (where a name can change while a file is open on it).
    if (!seam.OpenTarget(s) || !LooksAsFound(out, input, Looked::Target, Judged::ByItsTimes, false, "open") ||
        (seam.ReplacesOpenFiles && !LooksAsFound(out, input, Looked::Named, Judged::ByItsTimes, false, "open")))
        throw EFCreateError(out.File, NotedSystemError());
    // Writing takes set-id bits and capabilities away: a file that would not
    // get them back is not rewritten at all.
    if (seam.Permissions && !seam.NotePrivileges(s))
        throw EFCreateError(out.File, NotedSystemError());

    // The rewrite runs to its end, or is undone, before any interrupt counts.
    Held held(seam);
    MakeRecoveryCopy(out);
    // No lock keeps other runs out: the mark does. Once it is ours, the file
    // must still be as found: a rewrite that ended before it, or any other
    // write, shows now, in its modification time (the mark itself moved
    // its change time) or, where that cannot tell, its content.
    if (!LooksAsFound(out, input, Looked::Target, out.Marked ? Judged::ButItsChangeTime : Judged::ByItsTimes, true,
                      "write")) {
        EFCreateError refused(out.File, NotedSystemError());
        if (!DropRecoveryCopy(out))
            throw EWriteError(out.File.Path, NotedSystemError());
        throw refused;
    }

    bool written = seam.CopyContent(s, SaveFile::Temporary, SaveFile::Target) && PutBackPrivileges(out) &&
                   seam.FlushFile(s, SaveFile::Target);
    // Why the new content could not be written, before putting the old back
    // can fail too.
    SystemError notWritten = NotedSystemError();
    bool restored = !written && seam.CopyContent(s, SaveFile::Copy, SaveFile::Target) &&
                    seam.FlushFile(s, SaveFile::Target) && PutBackPrivileges(out) &&
                    seam.FlushFile(s, SaveFile::Target);
    // With neither, the copy holds the only whole old content: it stays. A
    // copy or mark that cannot be seen gone for good leaves the run unsure.
    bool dropped = (written || restored) && DropRecoveryCopy(out);
    if (!written)
        throw EWriteError(out.File.Path, notWritten);
    if (!dropped || !seam.CloseFile(s, SaveFile::Target))
        throw EWriteError(out.File.Path, NotedSystemError());
}

// A name not taken yet: the complete file is flushed, then gets the name in
// one step (never over a file someone made meanwhile), then the name is
// flushed: a power loss cannot leave an empty or partial file under it.
void FinishNewFile(Output& out)
{
    const SaveSeam& seam = *out.Seam;
    SystemSave& s = *out.System;
    if (!seam.FlushFile(s, SaveFile::Temporary))
        throw EWriteError(out.File.Path, NotedSystemError());
    Held held(seam);
    if (!seam.Place(s, SaveFile::Temporary))
        throw EFCreateError(out.File, NotedSystemError());
    if (!seam.FlushNames(s, SaveFile::Temporary) || !seam.CloseFile(s, SaveFile::Temporary)) {
        // Taken away again where it still can be: the failure is reported
        // either way, and what stays under the name is the whole new file.
        EWriteError failed(out.File.Path, NotedSystemError());
        seam.Unplace(s, SaveFile::Temporary);
        throw failed;
    }
}

// Swaps the complete temporary file in under the output's name, in one step.
// True when done; false, with nothing changed, where the system cannot swap.
// Throws EFCreateError when what it took the place of is not the file found
// at the start, unchanged: that is swapped back, ours goes.
bool SwapIn(Output& out, const InputFile& input)
{
    const SaveSeam& seam = *out.Seam;
    SystemSave& s = *out.System;
    if (!seam.Swaps)
        return false;
    switch (seam.Swap(s)) {
    case SwapResult::Unsupported:
        return false;
    case SwapResult::Failed:
        throw EFCreateError(out.File, NotedSystemError());
    case SwapResult::Swapped:
        break;
    }
    // The swap gave the file a new change time: all else tells.
    if (!LooksAsFound(out, input, Looked::SwappedOut, Judged::ButItsChangeTime, true, "rename")) {
        EFCreateError refused(out.File, NotedSystemError());
        // Another program's change: it goes back under its name, and ours,
        // once it is ours that came back out, goes with the save.
        if (!seam.SwapBack(s))
            seam.LetGo(s, SaveFile::Temporary);  // not ours to remove
        throw refused;
    }
    // The old file, now under the temporary's name, goes as a rename would
    // have dropped it.
    bool removed = seam.RemoveSwappedOut(s);
    seam.LetGo(s, SaveFile::Temporary);
    if (!removed)
        throw EWriteError(out.File.Path, NotedSystemError());
    return true;
}

// An existing file: the complete new one, with everything the old one had,
// is flushed and put in its place, if it is still the file found at the start.
void FinishReplacement(Output& out, InputFile& input)
{
    const SaveSeam& seam = *out.Seam;
    SystemSave& s = *out.System;
    if (seam.AttributesBeforeFlush && !seam.KeepAttributes(s)) {
        FinishRewrite(out, input);
        return;
    }
    // Flushed before the old content is let go of.
    if (!seam.FlushFile(s, SaveFile::Temporary))
        throw EWriteError(out.File.Path, NotedSystemError());
    {
        // From the moment the file has a name until it has the output's, and
        // the old one is gone, no interrupt may end the program.
        Held held(seam);
        // Only the file found, as found: if the name holds another file now
        // (another run's result), or somebody changed it meanwhile, their
        // work is kept. A system that swaps checks the content once the
        // file is swapped out; one that never does, here.
        if (!seam.NameTemporary(s) ||
            !LooksAsFound(out, input, Looked::Named, Judged::ByItsTimes, !seam.Swaps, "rename"))
            throw EFCreateError(out.File, NotedSystemError());
        // Where the system takes them from the file just checked: a file
        // that cannot have them all is not replaced.
        if (!seam.AttributesBeforeFlush && !seam.KeepAttributes(s))
            throw EFCreateError(out.File, NotedSystemError());
        if (!SwapIn(out, input)) {
            // A system that cannot swap: the check just made is all there
            // is (its content too, where a file system refused the swap);
            // a change in the moment since is lost.
            if ((seam.Swaps && out.Found.ByContent &&
                 !LooksAsFound(out, input, Looked::Named, Judged::ByItsTimes, true, "rename")) ||
                !seam.Rename(s))
                throw EFCreateError(out.File, NotedSystemError());
            seam.LetGo(s, SaveFile::Temporary);
        }
    }
    if (!seam.FlushNames(s, SaveFile::Temporary) || !seam.CloseFile(s, SaveFile::Temporary))
        throw EWriteError(out.File.Path, NotedSystemError());
}

// What may be written, in this order: a stream as it is; no file yet,
// unless it was to be the input converted in place; no link or folder;
// a file only where it is still the input, if converted in place, and has
// no recovery copy (it may be half-rewritten: the copy is the user's to
// look at first).
void JudgeFound(Output& out, const InputFile& input, Found& found)
{
    const SaveSeam& seam = *out.Seam;
    SystemSave& s = *out.System;
    const NamedFile& file = out.File;
    // Converting in place means the file the input was opened as: if that
    // name holds another file by now, or none, someone changed it meanwhile.
    bool inPlace = !input.Path.empty() && input.Path == file.Path;
    switch (found.Kind) {
    case FoundKind::Stream:
        return;
    case FoundKind::Nothing:
        if (inPlace)
            throw EFCreateError(file, NotedSystemError());
        return;
    case FoundKind::Link:
        FailedBecause("open", "a link was put there meanwhile");
        throw EFCreateError(file, NotedSystemError());
    case FoundKind::Folder:
        throw EFCreateError(file, NotedSystemError());
    case FoundKind::File:
        break;
    }
    if (inPlace && !found.IsInput) {
        FailedBecause("open", "another file has the input's name now");
        throw EFCreateError(file, NotedSystemError());
    }
    std::string copy;
    if (!seam.FindCopy(s, copy))
        throw EFCreateError(NamedFile{copy, copy}, NotedSystemError());
    if (!copy.empty()) {
        FailedBecause("open", kRecoveryCopyFound);
        throw EFCreateError(NamedFile{copy, copy}, NotedSystemError());
    }
    if (!seam.Settle(s, input, found))
        throw EFCreateError(file, NotedSystemError());
}

}  // namespace

OutputPtr BeginOutputWith(const SaveSeam& seam, const NamedFile& file, const InputFile& input)
{
    OutputPtr out(new Output);
    out->Seam = &seam;
    out->File = file;
    Found found;
    out->System = seam.Find(file, input, found);
    SystemSave& s = *out->System;
    JudgeFound(*out, input, found);
    switch (found.Kind) {
    case FoundKind::Stream:
        out->Way = SaveWay::Direct;
        return out;
    case FoundKind::Link:
    case FoundKind::Folder:  // refused above
    case FoundKind::Nothing:
        out->Way = SaveWay::Replace;
        break;
    case FoundKind::File:
        out->Existed = true;
        out->Found = found.State;
        out->ContentIsInputs = found.ContentIsInputs;
        out->Way = found.SharedName ? SaveWay::Rewrite : SaveWay::Replace;
        // The copy's name must be free before the input is read, not after.
        if (out->Way == SaveWay::Rewrite && !seam.CopyNameFree(s))
            throw CopyRefused(*out);
        break;
    }
    if (!seam.CreateTemporary(s, found.NamelessOnly, input.Size))
        throw EFCreateError(file, NotedSystemError());
    return out;
}

std::uint8_t* OutputPiece(Output& output)
{
    return output.Seam->Piece(*output.System);
}

bool WriteOutput(Output& output, const std::uint8_t* data, std::size_t size)
{
    return output.Seam->Write(*output.System, data, size);
}

bool OutputRereadable(const Output& output)
{
    return output.Seam->Rereadable != nullptr && output.Seam->Rereadable(*output.System);
}

bool ReadOutputAt(Output& output, std::int64_t offset, std::uint8_t* into, std::size_t size)
{
    return output.Seam->ReadAt(*output.System, offset, into, size);
}

bool WriteOutputAt(Output& output, std::int64_t offset, const std::uint8_t* data, std::size_t size)
{
    return output.Seam->WriteAt(*output.System, offset, data, size);
}

void FinishOutput(Output& output, InputFile& input)
{
    const SaveSeam& seam = *output.Seam;
    if (!seam.ReplacesOpenFiles)
        CloseInput(input);  // every byte is in
    if (!seam.EndWriting(*output.System))
        throw EWriteError(output.File.Path, NotedSystemError());
    switch (output.Way) {
    case SaveWay::Direct:
        if (!seam.CloseFile(*output.System, SaveFile::Target))
            throw EWriteError(output.File.Path, NotedSystemError());
        return;
    case SaveWay::Replace:
        if (output.Existed)
            FinishReplacement(output, input);
        else
            FinishNewFile(output);
        return;
    case SaveWay::Rewrite:
        FinishRewrite(output, input);
        return;
    }
}

OutputPtr BeginOutput(const NamedFile& file, const InputFile& input)
{
    return BeginOutputWith(SystemSaveSeam(), file, input);
}
