#pragma once
// What a run sees of a file, alike on every system, and the one rule for
// whether it is still the file found, unchanged. Each system fills the
// state in from what it keeps; only the rules below compare states.
#include <cstdint>

struct FileState {
    // Which file: the volume, and the file's number on it.
    std::uint64_t Volume = 0;
    std::uint64_t Id[2] = {0, 0};
    std::int64_t Size = 0;
    // The last write, and the last change of anything about the file, in
    // the system's own units; Changed is 0 where the system keeps no such
    // time (FAT), and then only the content can tell.
    std::int64_t Modified = 0;
    std::int64_t Changed = 0;
    // All else anyone may change about the file but its content and times
    // (mode, owner, group, extended attributes, access list), as one keyed
    // digest; 0 where it was not looked at, or the system's change time
    // alone tells of it.
    std::uint64_t Attributes = 0;
    // The keyed digest of its whole content, where that was read.
    bool ByContent = false;
    std::uint64_t Content = 0;
};

// Whether the two are states of the same file.
bool SameFile(const FileState& a, const FileState& b);

// The same file with the same size and times: nothing about it changed
// that its times would show.
bool Unchanged(const FileState& now, const FileState& then);

// Where `then`'s content had to tell (its times could not), `now` has the
// same content; a look that did not read it cannot say so.
bool SameContent(const FileState& now, const FileState& then);

// After something of the run's own moved the file's change time (a swap
// of names, the recovery mark): the same file, with its size, modification
// time and attributes as they were. Only the owner can set a modification
// time back, so that any write shows.
bool UnchangedButItsChangeTime(const FileState& now, const FileState& then);
