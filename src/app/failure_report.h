#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The one form in which a failed run is reported:
// "Exception CLASS in module NAME at ADDRESS." LF, then the message with a
// final "." (added when missing), CR LF.
std::string FailureReport(std::string_view className, std::string_view moduleName,
                          std::uint32_t codeAddress, std::string_view message);

// The line standard error gets after the report: "PROGRAM: NAME: OPERATION:
// MESSAGE" LF, the operation left out where none is known. The file's name
// has its control characters shown as '?' wherever the line goes, as a
// console shows the banner's names: the line stays one line, and cannot
// drive a terminal.
std::string FailureCause(std::string_view programName, std::string_view name, std::string_view operation,
                         std::string_view message);
