/*
 * Builds the two texts a failed run prints: the report with class, module and hex address, and the
 * one-line cause for standard error.
 */
#include "app/failure_report.h"

#include "system/console_shared.h"

std::string FailureReport(std::string_view className, std::string_view moduleName,
                          std::uint32_t codeAddress, std::string_view message)
{
    static const char kHex[] = "0123456789ABCDEF";
    // Eight upper-case hex digits, filled from the right four bits at a time, so 0x401A2C becomes
    // "00401A2C".
    std::string address(8, '0');
    for (int i = 7; i >= 0; --i, codeAddress >>= 4)
        address[static_cast<std::size_t>(i)] = kHex[codeAddress & 0xF];

    std::string report = "Exception ";
    report += className;
    report += " in module ";
    report += moduleName;
    report += " at " + address + ".\n";
    report += message;
    // An empty message gets no period.
    if (!message.empty() && message.back() != '.')
        report += '.';
    report += "\r\n";
    return report;
}

std::string FailureCause(std::string_view programName, std::string_view name, std::string_view operation,
                         std::string_view message)
{
    std::string line(programName);
    line += ": " + WithoutControlCharacters(name) + ": ";
    // An empty operation leaves out its field and its separator.
    if (!operation.empty())
        line += std::string(operation) + ": ";
    line += WithoutControlCharacters(message);
    return line + "\n";
}
