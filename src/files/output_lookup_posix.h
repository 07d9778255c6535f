#pragma once
// Finding where the output goes: its path walked one name at a time, links
// followed only where their owner may choose the target.
#include <string>

#include "files/io_posix.h"
#include "files/named_file.h"

struct OutputPlace {
    Descriptor Folder;       // the folder the last name is in (O_PATH)
    std::string Name;        // that name, in Folder
    int OwnDescriptor = -1;  // the path leads to a descriptor the program was started with
};

// Walks the output's path. Throws EFCreateError where a link may not be
// followed, a folder on the way is missing, or the path names a folder or
// one of the program's own descriptors that it was not started with.
OutputPlace FindOutput(const NamedFile& file);
