#pragma once
// Finding a file by its path: the path walked one name at a time, links
// followed only where their owner may choose the target. The output and
// the input are both found this way.
#include <string>
#include <sys/stat.h>

#include "system/linux/descriptors.h"
#include "system/named_file.h"

struct WalkedPath {
    Descriptor Folder;       // the folder the last name is in (O_PATH)
    std::string Name;        // that name, in Folder
    Descriptor Entry;        // what the name holds (O_PATH, not followed); none for a name not taken
    struct stat Status = {}; // and its status, when there is one
    int OwnDescriptor = -1;  // the path leads to a descriptor the program was started with
};

// Walks `path`. False where a link may not be followed (a link of another
// user's leads to something that user may not choose: a file or folder of
// someone else's, or one of the program's own descriptors), a folder on the
// way is missing, or the path names a folder or one of the program's own
// descriptors that it was not started with.
bool WalkPath(const std::string& path, WalkedPath& place);

// Walks the output's path. Throws EFCreateError where WalkPath refuses.
WalkedPath FindOutput(const NamedFile& file);
