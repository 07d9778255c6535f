#pragma once
// The standard streams the program was started with, and the stand-ins it
// gives the missing ones.
#include <sys/stat.h>

// Notes the descriptors the program was started with, then gives each
// standard stream it was started without a stand-in of its own: an empty unnamed file no path can lead to but through the stream
// itself. Its number then cannot go to a file the program opens (console
// text would land in it), and naming the missing stream can be refused.
void ProvideMissingStandardStreams();

// Whether `fd` was open when the program started (before any stand-in was
// given): only those are the user's to name as /dev/fd/N.
bool StartedWithDescriptor(int fd);

// Whether `st` is one of those stand-ins.
bool IsMissingStreamStandIn(const struct stat& st);
