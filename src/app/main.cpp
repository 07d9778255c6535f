// zemrik: converts one file between FF7 text and normal 8-bit text.
#include <new>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/convert_file.h"
#include "app/failure_report.h"
#include "app/progress.h"
#include "app/usage.h"
#include "app/work_table.h"
#include "system/console.h"
#include "system/errors.h"
#include "system/program.h"

namespace {

// `inputName` gets the input's name as typed once it is known: the file a
// failure concerns where it names none.
int Run(const std::vector<std::string>& arguments, const std::string& programName, std::string& inputName)
{
    // The title comes first, whatever follows, in quiet runs and before the
    // usage text too.
    ConsoleSetTitle(kProgramTitle);

    // The options from the arguments, upper-cased for every test on them.
    ParsedCommandLine parsed = ParseCommandLine(arguments);

    // No arguments at all: how to use the program.
    if (parsed.Outcome == CommandLineOutcome::Usage) {
        PrintUsage(programName);
        return 0;
    }
    RunOptions& options = parsed.Options;
    inputName = options.InputName.Path;

    // Flags but no file name: a message, unless quiet, and no conversion.
    if (parsed.Outcome == CommandLineOutcome::NoInput) {
        if (!options.Quiet)
            ConsoleWrite("No input file specified!\r\n");
        return 0;
    }

    // With no output name, or an empty one, it is derived from the input's.
    if (options.OutputName.Shown.empty())
        options.OutputName = DefaultOutputName(options, NamesDropTrailingDotsAndSpaces());

    // The banner and the empty frame, before the input is opened: they are on
    // screen before any failure report.
    if (!options.Quiet)
        ShowProgressFrame(options.InputName.Shown, options.OutputName.Shown);

    // The table for the run's direction, then the conversion itself.
    BuildWorkTable(options.Decode);
    ConvertFile(options.InputName, options.OutputName, options.Quiet ? nullptr : UpdateProgress);

    // The frame's line ended, and the run is done.
    if (!options.Quiet)
        EndProgressLine();
    return 0;
}

void Report(const Exception& failure, const std::string& programName, const std::string& inputName)
{
    // The terminal first gets its title back, and the report a line of its
    // own under the frame, wherever in it the stars stopped.
    ConsoleRestore();
    // The message may name a file: shown like the banner's names.
    ConsoleWrite(FailureReport(failure.ClassName(), programName, failure.CodeAddress(),
                               ConsoleShownName(failure.what())));
    // Then why, on standard error, in quiet runs too: the file as the user
    // named it, the operation, and the system's own words.
    const SystemError& cause = failure.Cause;
    std::string message = cause.Words != nullptr     ? cause.Words
                          : cause.Operation != nullptr ? SystemErrorText(cause.Code)
                                                       : "no cause known";
    ConsoleWriteError(FailureCause(programName, failure.Name.empty() ? inputName : failure.Name,
                                   cause.Operation != nullptr ? cause.Operation : "", message));
}

}  // namespace

int main(int argc, char** argv)
{
    PrepareStandardStreams();
    const std::string programName = ProgramName(argc, argv);
    int status = 1;
    std::string inputName;
    try {
        status = Run(ProgramArguments(argc, argv), programName, inputName);
    } catch (const Exception& failure) {
        Report(failure, programName, inputName);
    } catch (const std::bad_alloc&) {
        Report(OutOfMemoryError(), programName, inputName);
    }
    // However the run ended, the user's terminal gets its own title back.
    ConsoleRestore();
    return status;
}
