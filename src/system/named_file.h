#pragma once
#include <string>

// A file as the user named it: the upper-cased name that messages show, and
// the path the system is asked for, spelled as typed. (Windows finds the
// file by that spelling first and by the upper-cased one only where no file
// has the typed one, see ChosenPath: in a folder that tells case apart,
// "x.txt" is never "X.TXT".)
struct NamedFile {
    std::string Shown;
    std::string Path;
};
