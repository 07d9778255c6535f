/*
 * Compares FileState snapshots: identity by volume and id first, then size, times, attributes or
 * content digest as each rule needs.
 */
#include "system/file_state.h"

bool SameFile(const FileState& a, const FileState& b)
{
    return a.Volume == b.Volume && a.Id[0] == b.Id[0] && a.Id[1] == b.Id[1];
}

bool Unchanged(const FileState& now, const FileState& then)
{
    return SameFile(now, then) && now.Size == then.Size && now.Modified == then.Modified &&
           now.Changed == then.Changed;
}

bool SameContent(const FileState& now, const FileState& then)
{
    // A state not judged by content passes; otherwise the new look must also have read the
    // content, with an equal digest.
    return !then.ByContent || (now.ByContent && now.Content == then.Content);
}

bool UnchangedButItsChangeTime(const FileState& now, const FileState& then)
{
    return SameFile(now, then) && now.Size == then.Size && now.Modified == then.Modified &&
           now.Attributes == then.Attributes;
}
