#include <gtest/gtest.h>

#include "app/failure_report.h"
#include "system/errors.h"
#include "support/emulator.h"

#include <cerrno>
#include <thread>

struct ReportCase {
    const char* Message;
    const char* Expected;
};

class FailureReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(FailureReportTest, HasTheFixedShape)
{
    EXPECT_EQ(FailureReport("EFOpenError", "zemrik", 0x0040AB0C, GetParam().Message), GetParam().Expected);
}

INSTANTIATE_TEST_SUITE_P(Messages, FailureReportTest, ::testing::Values(
    ReportCase{"Cannot open file X", "Exception EFOpenError in module zemrik at 0040AB0C.\nCannot open file X.\r\n"},
    // A message that already ends with a full stop gets no second one.
    ReportCase{"Cannot open file X.", "Exception EFOpenError in module zemrik at 0040AB0C.\nCannot open file X.\r\n"},
    ReportCase{"", "Exception EFOpenError in module zemrik at 0040AB0C.\n\r\n"}));

TEST(FailureReport, AddressIsEightUpperCaseHexDigits)
{
    EXPECT_EQ(FailureReport("E", "m", 0xA, "x"), "Exception E in module m at 0000000A.\nx.\r\n");
    EXPECT_EQ(FailureReport("E", "m", 0xFFFFFFFF, "x"), "Exception E in module m at FFFFFFFF.\nx.\r\n");
}

TEST(ErrorClasses, CarryTheirNamesAndMessages)
{
    const SystemError cause{"rename", 13, nullptr};
    // The message shows the upper-cased name, the cause keeps the typed one.
    EFOpenError open(NamedFile{"A.TXT", "a.txt"}, cause);
    EXPECT_STREQ(open.what(), "Cannot open file A.TXT");
    EXPECT_EQ(open.Name, "a.txt");
    EXPECT_STREQ(open.Cause.Operation, "rename");
    EXPECT_EQ(open.Cause.Code, 13);
    EXPECT_STREQ(EFCreateError(NamedFile{"B", "b"}, cause).what(), "Cannot create file B");
    EXPECT_STREQ(EReadError(cause).what(), "Stream read error");
    EXPECT_EQ(EReadError(cause).Name, "");  // the input's
    EXPECT_STREQ(EWriteError("b", cause).what(), "Stream write error");
    EXPECT_EQ(EWriteError("b", cause).Name, "b");
    EXPECT_STREQ(OutOfMemoryError().what(), "Out of memory while expanding memory stream");
    EXPECT_STREQ(OutOfMemoryError().ClassName(), "EStreamError");
    EXPECT_STREQ(EFCreateError(NamedFile{"B", "b"}, cause).ClassName(), "EFCreateError");
}

struct CauseCase {
    const char* Name;
    const char* Operation;
    const char* Message;
    const char* Expected;
};

class FailureCauseTest : public ::testing::TestWithParam<CauseCase> {};

TEST_P(FailureCauseTest, IsOneLineOfItsOwn)
{
    const CauseCase& c = GetParam();
    EXPECT_EQ(FailureCause("zemrik", c.Name, c.Operation, c.Message), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Causes, FailureCauseTest, ::testing::Values(
    CauseCase{"notes.txt", "rename", "Permission denied", "zemrik: notes.txt: rename: Permission denied\n"},
    // A name cannot break the line or drive a terminal, wherever it goes.
    CauseCase{"a\nb\x1b]0;x\x07.txt", "open", "No such file or directory",
              "zemrik: a?b?]0;x?.txt: open: No such file or directory\n"},
    // Bytes of other scripts are the name's own.
    CauseCase{"\xc3\xa9t\xc3\xa9", "write", "No space left on device",
              "zemrik: \xc3\xa9t\xc3\xa9: write: No space left on device\n"},
    // No operation known: none is shown.
    CauseCase{"x", "", "no cause known", "zemrik: x: no cause known\n"}));

// The cause noted last is the one taken; per thread, so that the writer's
// thread cannot overwrite the main thread's.
TEST(NotedSystemError, KeepsTheLastFailureOfItsOwnThread)
{
    if (UnderEmulator())
        GTEST_SKIP() << "skipped: under qemu's user-mode emulator a thread started here never finishes";
    errno = ENOSPC;
    EXPECT_FALSE(Failed("write"));
    EXPECT_FALSE(FailedBecause("read", "changed while it was read"));
    SystemError noted = NotedSystemError();
    EXPECT_STREQ(noted.Operation, "read");
    EXPECT_STREQ(noted.Words, "changed while it was read");
    std::thread([] { errno = EIO; Failed("fsync"); }).join();
    EXPECT_STREQ(NotedSystemError().Operation, "read");
}
