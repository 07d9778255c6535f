// Fuzzes argument handling and default output names: any bytes, split into
// arguments at NUL, must give options that keep the naming rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "system/names.h"
#include "system/program.h"

namespace {

// Aborting makes the fuzzer record any broken rule as a crash.
void Check(bool condition)
{
    if (!condition)
        std::abort();
}

bool HasLowerCase(const std::string& text)
{
    for (char c : text)
        if (c >= 'a' && c <= 'z')
            return true;
    return false;
}

bool EndsWith(const std::string& text, const std::string& ending)
{
    return text.size() >= ending.size() && text.compare(text.size() - ending.size(), ending.size(), ending) == 0;
}

// The shown name must have no lowercase ASCII letters and must equal UpperCase of the path at the
// same length.
void CheckName(const NamedFile& name)
{
    Check(!HasLowerCase(name.Shown));
    Check(name.Path.size() == name.Shown.size());
    Check(UpperCase(name.Path) == name.Shown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::string> arguments;
    std::string current;
    // Each NUL ends an argument, and empty arguments are kept: "a\0\0b" gives "a", "", "b". A
    // trailing NUL adds a final empty argument, and empty input gives no arguments.
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (size > 0)
        arguments.push_back(current);

    // With no arguments, nullptr stands for the program path. The result must still be non-empty
    // and free of every separator.
    std::string program = ProgramFileName(arguments.empty() ? nullptr : arguments[0].c_str(), "/\\:");
    Check(!program.empty() && program.find_first_of("/\\:") == std::string::npos);

    ParsedCommandLine parsed = ParseCommandLine(arguments);
    // Usage is the outcome exactly when there are no arguments.
    Check((parsed.Outcome == CommandLineOutcome::Usage) == arguments.empty());
    if (parsed.Outcome != CommandLineOutcome::Run)
        return 0;
    RunOptions& options = parsed.Options;
    CheckName(options.InputName);
    CheckName(options.OutputName);
    // Default names are checked only when no output name was given.
    if (!options.OutputName.Shown.empty())
        return 0;
    for (bool dropped : {false, true}) {
        NamedFile derived = DefaultOutputName(options, dropped);
        CheckName(derived);
        const std::string& in = options.InputName.Shown;
        // When dropped is true, the base is cut to LengthWithoutTrailingDotsAndSpaces of the shown
        // input name.
        std::string base = in.substr(0, dropped ? LengthWithoutTrailingDotsAndSpaces(in) : in.size());
        // Without decoding, a base "X.FF7" must give "X". A base without ".FF7" must give the
        // input's own shown name and path.
        if (options.Decode)
            Check(derived.Shown == base + ".FF7");
        else if (EndsWith(base, ".FF7"))
            Check(derived.Shown + ".FF7" == base);
        else
            Check(derived.Shown == in && derived.Path == options.InputName.Path);
    }
    return 0;
}
