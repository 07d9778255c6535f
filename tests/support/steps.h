#pragma once
// Ordering events between processes without trusting the clock: a script
// holds one run at a step (strace stops it there, or delays the step), waits
// until it sees the run there, does its part and lets the run go on. Where
// the order could not be made (a delay ran out before the other part was
// done, on a busy machine), the script says so and the case is tried again.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>

#include "support/run_program.h"

// Shell functions for such scripts (bash), with $STEPS a scratch folder
// beside the test's own for the traces:
//   stop_after CALL [N]  strace words that stop the run right after its Nth
//                        (first) CALL returns, until `release`
//   await LOG PATTERN [N]  waits until N (1) lines of LOG match PATTERN
//                        (grep -E); gives up after two minutes, which only a
//                        hang takes
//   release LOG          continues the run stopped in LOG
//   held LOG CALL [N]    true while the Nth (first) CALL in LOG, delayed by
//                        strace, has not returned
//   missed WHY           records that the order was not made, and why
inline const std::string kStepFunctions = R"sh(
stop_after() { printf '%s\n' "-e inject=$1:signal=SIGSTOP:when=${2:-1}"; }
await() {
    local i n
    for i in $(seq 2400); do
        n=$(grep -cE "$2" "$1" 2>/dev/null)
        [ "${n:-0}" -ge "${3:-1}" ] && return 0
        sleep 0.05
    done
    echo "never seen in $1: $2" >&2
    return 1
}
release() {
    await "$1" 'stopped by SIGSTOP' || return 1
    kill -CONT "$(sed -n 's/^\([0-9]*\) *--- stopped by SIGSTOP ---$/\1/p' "$1" | head -n 1)"
}
held() { [ "$(grep -cE "^([0-9]+ +)?($2\\(.*\\)|<\\.\\.\\. $2 resumed>.*) += " "$1")" -lt "${3:-1}" ]; }
missed() { echo "$*" >> "$STEPS/missed"; }
)sh";

// Runs `script` in `dir` with the functions above, up to `tries` times,
// `reset` putting `dir` back as the case needs it before each try. Returns
// the first try whose order was made, or nothing when none was (the case
// then skips, saying why); each try that missed is reported.
template <class Reset>
std::optional<ProgramResult> RunInOrder(const std::string& script, const std::string& dir, Reset reset,
                                        int tries = 5)
{
    std::string steps = dir + ".steps";
    for (int attempt = 1; attempt <= tries; ++attempt) {
        RunCommand({"rm", "-rf", steps}, "/");
        RunCommand({"mkdir", steps}, "/");
        reset();
        ProgramResult r = RunShell("STEPS=" + steps + "\n" + kStepFunctions + script, dir);
        std::string why = ReadFileBytes(steps + "/missed");
        RunCommand({"rm", "-rf", steps}, "/");
        if (why.empty())
            return r;
        std::cout << "[ order    ] try " << attempt << " of " << tries << ": " << why
                  << (attempt < tries ? "; trying again\n" : "\n");
    }
    return std::nullopt;
}

// A script whose order cannot miss (it stops runs, and never calls `missed`).
inline ProgramResult RunWithSteps(const std::string& script, const std::string& dir)
{
    std::optional<ProgramResult> r = RunInOrder(script, dir, [] {}, 1);
    EXPECT_TRUE(r) << "a script that stops its runs missed its order";
    return r.value_or(ProgramResult{});
}

#define SKIP_IF_NOT_IN_ORDER(result)                                                         \
    if (!(result))                                                                           \
    GTEST_SKIP() << "skipped: the order of events this case needs could not be made here " \
                    "(see the tries above)"
