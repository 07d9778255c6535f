#pragma once
// The system operations that saving is made of, as one plain table of
// functions: each system fills it in (system/linux/save_seam.cpp,
// system/windows/save_seam.cpp), and the steps of saving (app/save.cpp),
// written once, call nothing else. A test may hand the steps a table of its
// own that fails, stalls or forgets any operation.
//
// Every operation says whether it was done; none throws, but `Find`, which
// throws EFCreateError with the name to report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "system/file_state.h"
#include "system/named_file.h"

struct InputFile;

// What a system holds for one save: its folder, its files, what it found
// under the output's name. Each table defines its own and is the only one
// to look inside.
struct SystemSave;

// The files a save works with: the temporary that receives the new content,
// the file found under the output's name (open once a rewrite begins), and
// the recovery copy a rewrite makes of it.
enum class SaveFile { Temporary, Target, Copy };

// What the output's name was found to hold. For Nothing and Folder, why a
// file could not be had there is noted, in the system's words.
enum class FoundKind {
    Stream,  // a device, a pipe, a descriptor the program was started with: written directly
    Nothing, // no file yet: a new one is made
    Link,    // a symbolic link: the name's links were resolved, so one was put there since
    Folder,  // a folder
    File,    // a regular file: replaced, or rewritten in place
};

struct Found {
    FoundKind Kind = FoundKind::Nothing;
    // The file is the one the input was opened as.
    bool IsInput = false;
    // The file has names a new file could not take over (other hard links,
    // a mount over its name): only a rewrite in place keeps them all.
    bool SharedName = false;
    // A new file may only be made nameless: the folder keeps every name
    // given in it, so a temporary name could never be taken away again.
    bool NamelessOnly = false;
    // The file as found, to tell later whether it is still that file,
    // unchanged. Where its times cannot tell a later change, its content
    // must (State.ByContent): its digest is taken then, or, where the file
    // is the input, digested as it is read (`ContentIsInputs`), it is the
    // input's.
    FileState State;
    bool ContentIsInputs = false;
};

// Which file a look is at: what the output's name holds now, what the
// temporary's name holds after a swap, or the target opened for a rewrite.
enum class Looked { Named, SwappedOut, Target };

// What swapping the temporary in under the output's name came to.
enum class SwapResult { Swapped, Unsupported, Failed };

// What marking the target as having a recovery copy came to.
enum class MarkResult { Marked, Unsupported, Refused, Failed };

struct SaveSeam {
    // --- What the system can do -------------------------------------------------
    // An open file can be replaced under its name (Windows refuses while the
    // input is still open on it).
    bool ReplacesOpenFiles = true;
    // The old file's attributes go to the temporary before it is flushed,
    // and a file that cannot keep them is rewritten instead; otherwise they
    // are carried over from the file just checked, just before it is
    // replaced (Windows holds it open meanwhile), and a failure fails.
    bool AttributesBeforeFlush = true;
    // Two names can be swapped in one step (a Linux file system may still
    // refuse: Swap then says Unsupported). Where never, Swap, SwapBack and
    // RemoveSwappedOut are null, and a checked rename puts the new file in
    // place.
    bool Swaps = true;
    // A file can carry the recovery mark (a Linux file system may still
    // refuse: SetMark then says Unsupported). Where never, SetMark and
    // ClearMark are null, and the copy's name alone tells.
    bool Marks = true;
    // Files have an owner, a group and a mode, with set-id bits and
    // capabilities that writing takes away. Where not, NotePrivileges,
    // PutBackPrivileges and CopyPermissions are null.
    bool Permissions = true;

    // --- Finding the output -----------------------------------------------------
    // Looks up the output's name and what it holds, and a file there is held
    // as found, for the looks that follow. Throws EFCreateError where a
    // lookup fails, or where the system would not let this user write the
    // file or give its name to another (its permissions, a folder that keeps
    // every name), or the file changed between two lookups. What may be
    // written is the steps' to judge.
    SystemSave* (*Find)(const NamedFile& file, const InputFile& input, Found& found);
    // The recovery copy a file found has, beside it: empty where it has
    // none; false, the cause noted, where that cannot be told (`path` then
    // names what could not be looked at).
    bool (*FindCopy)(SystemSave& save, std::string& path);
    // Notes the rest of what the steps must know of a file found: its
    // content, where only that can tell a later change, and whether other
    // names share it. False, the cause noted, where that cannot be had.
    bool (*Settle)(SystemSave& save, const InputFile& input, Found& found);
    // Ends the save: closes everything, and removes whatever temporary or
    // copy still has a name of ours.
    void (*Close)(SystemSave* save);
    // Whether the recovery copy's name beside the output is free, and the
    // copy's path as a message shows it.
    bool (*CopyNameFree)(SystemSave& save);
    std::string (*CopyShownPath)(SystemSave& save);

    // --- Writing ----------------------------------------------------------------
    // Creates the temporary beside the output; nameless where it must be.
    // `size` is the input's, -1 when unknown.
    bool (*CreateTemporary)(SystemSave& save, bool namelessOnly, std::int64_t size);
    // Memory for the next piece where the system writes in the background;
    // null where it writes in line.
    std::uint8_t* (*Piece)(SystemSave& save);
    bool (*Write)(SystemSave& save, const std::uint8_t* data, std::size_t size);
    // Whether the temporary can be read back and rewritten where it lies,
    // and doing so; a system that never can leaves all three null.
    bool (*Rereadable)(SystemSave& save);
    bool (*ReadAt)(SystemSave& save, std::int64_t offset, std::uint8_t* into, std::size_t size);
    bool (*WriteAt)(SystemSave& save, std::int64_t offset, const std::uint8_t* data, std::size_t size);
    // Waits until everything written has reached the temporary (or the
    // stream); false when any write failed.
    bool (*EndWriting)(SystemSave& save);

    // --- The files --------------------------------------------------------------
    // Flushes a file's content to the disk.
    bool (*FlushFile)(SystemSave& save, SaveFile file);
    // Flushes the names of the output's folder, by way of `file` where the
    // folder itself cannot be opened for that.
    bool (*FlushNames)(SystemSave& save, SaveFile file);
    // Closes a file, or the stream; false when the system reports a failure.
    bool (*CloseFile)(SystemSave& save, SaveFile file);
    // Gives the temporary the output's name, or the copy its own, never over
    // a name that is taken. The file is then no longer ours to remove.
    bool (*Place)(SystemSave& save, SaveFile file);
    // Takes that name away again.
    bool (*Unplace)(SystemSave& save, SaveFile file);
    // Makes `to` a copy of `from`'s whole content; FlushFile makes it
    // durable (a system may flush it here already).
    bool (*CopyContent)(SystemSave& save, SaveFile from, SaveFile to);

    // --- Replacing --------------------------------------------------------------
    // Gives the temporary the old file's owner, group, mode, attributes and
    // security. False where they cannot all be kept.
    bool (*KeepAttributes)(SystemSave& save);
    // Gives the temporary a hidden name of its own beside the output, where
    // it has none yet.
    bool (*NameTemporary)(SystemSave& save);
    // What a file is now (see FileState), for the steps to judge: with
    // `attributes`, all else anyone may change about it too; with
    // `content`, opened so that DigestLooked can read it next. A system
    // that does not replace open files holds the file named open from here
    // until the rename, so that nobody puts another in its place meanwhile.
    bool (*Look)(SystemSave& save, Looked file, bool attributes, bool content, FileState& state);
    // The keyed digest of the whole content of the file just looked at.
    bool (*DigestLooked)(SystemSave& save, Looked file, std::uint64_t& digest);
    // Swaps the named temporary and the output's name in one step.
    SwapResult (*Swap)(SystemSave& save);
    // Swaps back; true when what came back out is our temporary again (it
    // is then removed with the save), false when it must be left alone.
    bool (*SwapBack)(SystemSave& save);
    // Removes what the temporary's name holds after a swap (the old file).
    bool (*RemoveSwappedOut)(SystemSave& save);
    // Where the system cannot swap: renames the named temporary over the
    // output's name.
    bool (*Rename)(SystemSave& save);
    // The temporary's name has gone or is the output's now: not ours to remove.
    void (*LetGo)(SystemSave& save, SaveFile file);

    // --- Rewriting in place -----------------------------------------------------
    // Opens what the output's name holds for reading and writing.
    bool (*OpenTarget)(SystemSave& save);
    // Notes what writing takes from the target (set-id bits, capabilities)
    // and puts it back; false when it could not be put back.
    bool (*NotePrivileges)(SystemSave& save);
    bool (*PutBackPrivileges)(SystemSave& save);
    // Creates the copy, readable by this user alone, nameless or hidden.
    bool (*CreateCopy)(SystemSave& save);
    // Gives the filled copy the target's owner, group and permissions, as
    // far as this user may; false when it could be left neither so nor
    // private.
    bool (*CopyPermissions)(SystemSave& save);
    // Marks the target as having the copy, only where no mark is yet.
    MarkResult (*SetMark)(SystemSave& save);
    bool (*ClearMark)(SystemSave& save);

    // --- Interrupts -------------------------------------------------------------
    // Holds back, until released, whatever would end the program, so that
    // a step runs to its end first.
    void (*HoldInterrupts)();
    void (*ReleaseInterrupts)();
};

// This system's table.
const SaveSeam& SystemSaveSeam();
