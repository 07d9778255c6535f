#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "system/named_file.h"

// The settings of one run.
struct RunOptions {
    bool Decode = true;   // false: encode normal text to FF7 text (-r)
    bool Quiet = false;   // true: nothing on the console but a failure (-q)
    NamedFile InputName;
    NamedFile OutputName; // empty until given or derived
};

enum class CommandLineOutcome {
    Run,       // options are filled, InputName is set
    Usage,     // no arguments at all
    NoInput,   // flags but no input name
};

struct ParsedCommandLine {
    CommandLineOutcome Outcome = CommandLineOutcome::Run;
    RunOptions Options;
};

// Reads the arguments (argument 0 left out). Each name is shown upper-cased
// and opened as typed (see NamedFile). OutputName is left empty when the
// second name is missing or empty.
ParsedCommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The output to use when none is given: the input plus ".FF7" when decoding;
// when encoding, the input without its ".FF7" ending, or the input itself.
// `trailingDotsAndSpacesDropped`: the system opens "x.ff7. " as "x.ff7", so
// the name is taken without them (the shown input keeps them).
NamedFile DefaultOutputName(const RunOptions& options, bool trailingDotsAndSpacesDropped);

// The length of `name` without the dots and spaces that end it, unless they
// are all its last component holds.
std::size_t LengthWithoutTrailingDotsAndSpaces(std::string_view name);
