// The platform layer on POSIX: opening without truncating and without
// waiting, file identity, the kind of what was opened, the guard that keeps
// the write signals from the host, and the error texts on standard error.
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/stderr_capture.h"

namespace quorvel {
namespace {

using test::ChildEnd;
using test::ReadFile;
using test::ReadFileBytes;
using test::RunInChild;
using test::ScratchDir;
using test::StderrCapture;
using test::WriteFileText;

class PlatformPosix : public ::testing::Test {
 protected:
  ScratchDir dir_{"platform"};
};

TEST_F(PlatformPosix, OpenForWritingNeverTruncatesOnlyTruncateCuts) {
  const std::string name = dir_ / "file";
  WriteFileText(name, "old content");
  platform::File file;
  ASSERT_TRUE(file.OpenForWriting(name.c_str()));
  std::uint64_t length = 0;
  ASSERT_TRUE(file.Length(&length));
  EXPECT_EQ(length, 11u);
  EXPECT_EQ(ReadFile(name), "old content") << "opening cut the file";
  ASSERT_TRUE(file.Truncate());
  ASSERT_TRUE(file.Length(&length));
  EXPECT_EQ(length, 0u);
  ASSERT_TRUE(file.Write("new", 3));
  ASSERT_TRUE(file.Close());
  EXPECT_EQ(ReadFile(name), "new");

  // A missing file is made, 0666 less the umask.
  const mode_t saved = umask(022);
  platform::File made;
  const bool opened = made.OpenForWriting((dir_ / "made").c_str());
  umask(saved);
  ASSERT_TRUE(opened);
  struct stat status {};
  ASSERT_EQ(stat((dir_ / "made").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
}

TEST_F(PlatformPosix, FileReadsToTheEnd) {
  WriteFileText(dir_ / "file", "0123456789");
  platform::File file;
  ASSERT_TRUE(file.OpenForReading((dir_ / "file").c_str()));
  std::string read;
  char buffer[4];
  std::size_t got = 0;
  do {
    ASSERT_TRUE(file.Read(buffer, sizeof buffer, &got));
    read.append(buffer, got);
  } while (got > 0);
  EXPECT_EQ(read, "0123456789");
  EXPECT_TRUE(file.Close());
  EXPECT_TRUE(file.Close()) << "closing a closed File does nothing";
}

// A FIFO nobody holds open: reading opens it without waiting for a writer,
// writing fails without waiting for a reader. In a child process, which an
// alarm ends should an open wait.
TEST_F(PlatformPosix, FifosOpenWithoutWaiting) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const ChildEnd end = RunInChild([&](int) -> std::string {
    alarm(20);
    platform::File reading;
    if (!reading.OpenForReading(fifo.c_str())) return "reading failed: " + std::to_string(errno);
    errno = 0;
    if (reading.IsRegular() || errno != EINVAL) return "a FIFO taken for a regular file";
    // With a reader open (the one above), writing opens too.
    platform::File writing;
    if (!writing.OpenForWriting(fifo.c_str())) return "writing failed: " + std::to_string(errno);
    return "opened";
  });
  ASSERT_TRUE(end.exited) << "signal " << end.signal << " (SIGALRM: an open waited)";
  EXPECT_EQ(end.message, "opened");

  const ChildEnd alone = RunInChild([&](int) -> std::string {
    alarm(20);
    platform::File writing;
    errno = 0;
    if (writing.OpenForWriting(fifo.c_str())) return "opened";
    return std::strerror(errno);
  });
  ASSERT_TRUE(alone.exited) << "signal " << alone.signal << " (SIGALRM: an open waited)";
  EXPECT_EQ(alone.message, std::strerror(ENXIO));
}

TEST_F(PlatformPosix, KindOfWhatWasOpened) {
  WriteFileText(dir_ / "file", "x");
  ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0700), 0);
  struct Case {
    std::string name;
    bool regular;
    int error;  // errno when not regular
  };
  const Case cases[] = {
      {dir_ / "file", true, 0},
      {dir_ / "folder", false, EISDIR},
      {"/dev/null", false, EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::File file;
    ASSERT_TRUE(file.OpenForReading(c.name.c_str()));
    errno = 0;
    EXPECT_EQ(file.IsRegular(), c.regular);
    if (!c.regular) {
      EXPECT_EQ(errno, c.error);
    }
  }
  platform::File folder;
  errno = 0;
  EXPECT_FALSE(folder.OpenForWriting((dir_ / "folder").c_str()));
  EXPECT_EQ(errno, EISDIR);
}

TEST_F(PlatformPosix, OpenFailuresSetErrno) {
  struct Case {
    const char* what;
    const char* path;
    int error;
  };
  const std::string missing = dir_ / "missing";
  const std::string in_missing = dir_ / "missing/file";
  const Case cases[] = {
      {"null path", nullptr, EINVAL},
      {"missing file", missing.c_str(), ENOENT},
      {"missing folder", in_missing.c_str(), ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::File reading;
    errno = 0;
    EXPECT_FALSE(reading.OpenForReading(c.path));
    EXPECT_EQ(errno, c.error);
    EXPECT_FALSE(reading.is_open());
    if (c.path != nullptr) {
      platform::FileIdentity identity;
      errno = 0;
      EXPECT_FALSE(platform::IdentifyFile(c.path, &identity));
      EXPECT_EQ(errno, c.error);
    }
  }
  platform::File writing;
  errno = 0;
  EXPECT_FALSE(writing.OpenForWriting(in_missing.c_str()));
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_EQ(platform::OpenStream(missing.c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PlatformPosix, IdentityIsTheSameForEverySpellingOfOneFile) {
  const std::string file = dir_ / "file";
  WriteFileText(file, "x");
  WriteFileText(dir_ / "other", "x");
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  ASSERT_EQ(link(file.c_str(), (dir_ / "hard").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), (dir_ / "soft").c_str()), 0);

  platform::FileIdentity expected;
  ASSERT_TRUE(platform::IdentifyFile(file.c_str(), &expected));
  struct Case {
    std::string name;
    bool same;
  };
  const Case cases[] = {
      {dir_ / "hard", true},        {dir_ / "soft", true},   {dir_ / "./file", true},
      {dir_ / "sub/../file", true}, {dir_ / "other", false}, {dir_.path(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::FileIdentity by_name;
    ASSERT_TRUE(platform::IdentifyFile(c.name.c_str(), &by_name));
    EXPECT_EQ(by_name == expected, c.same);

    // What was opened has the identity its name has.
    platform::File file_open;
    ASSERT_TRUE(file_open.OpenForReading(c.name.c_str()));
    platform::FileIdentity opened;
    ASSERT_TRUE(file_open.Identify(&opened));
    EXPECT_EQ(opened, by_name);
  }
}

// The identity, the kind and the length are those of what was opened: a
// name moved to another file afterwards changes none of them.
TEST_F(PlatformPosix, WhatWasOpenedKeepsItsIdentityWhenTheNameMoves) {
  const std::string name = dir_ / "file";
  WriteFileText(name, "first");
  platform::FileIdentity first;
  ASSERT_TRUE(platform::IdentifyFile(name.c_str(), &first));
  platform::File file;
  ASSERT_TRUE(file.OpenForReading(name.c_str()));
  ASSERT_EQ(rename(name.c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_EQ(mkdir(name.c_str(), 0700), 0);
  platform::FileIdentity opened;
  ASSERT_TRUE(file.Identify(&opened));
  EXPECT_EQ(opened, first);
  EXPECT_TRUE(file.IsRegular());
  std::uint64_t length = 0;
  ASSERT_TRUE(file.Length(&length));
  EXPECT_EQ(length, 5u);
}

// The guard, in child processes whose signal dispositions are the default
// (a SIGPIPE would kill them): a write of the layer to a pipe nobody reads fails with
// EPIPE, the thread's mask comes back as it was, nothing stays pending, and
// a write signal pending before the guard stays pending.
std::string MaskText(const sigset_t& mask) {
  std::string text;
  for (int number : {SIGPIPE, SIGXFSZ, SIGUSR1}) text += sigismember(&mask, number) ? '1' : '0';
  return text;
}

TEST(PlatformPosixWriteSignalGuard, WriteFailsInsteadOfRaisingAndTheMaskComesBack) {
  struct Case {
    const char* what;
    bool pipe_blocked_before;  // SIGPIPE already blocked by the host
    bool pipe_pending_before;  // and already pending
  };
  const Case cases[] = {
      {"nothing blocked", false, false},
      {"SIGPIPE blocked by the host", true, false},
      {"SIGPIPE blocked and pending", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ChildEnd end = RunInChild([&](int) -> std::string {
      signal(SIGPIPE, SIG_DFL);
      signal(SIGXFSZ, SIG_DFL);
      sigset_t before;
      sigemptyset(&before);
      sigaddset(&before, SIGUSR1);
      if (c.pipe_blocked_before) sigaddset(&before, SIGPIPE);
      pthread_sigmask(SIG_SETMASK, &before, nullptr);
      if (c.pipe_pending_before) raise(SIGPIPE);
      // The guard answers for the writes of the layer: the pipe's writing
      // end is opened again through it, then its reader goes.
      int ends[2];
      if (pipe(ends) != 0) return "pipe failed";
      platform::File file;
      const std::string name = "/proc/self/fd/" + std::to_string(ends[1]);
      if (!file.OpenForWriting(name.c_str())) return "open failed";
      close(ends[0]);
      close(ends[1]);
      std::string outcome;
      {
        const platform::WriteSignalGuard guard;
        errno = 0;
        const bool wrote = file.Write("x", 1);
        outcome = !wrote && errno == EPIPE ? "EPIPE" : "wrote";
        errno = EBADF;
      }
      if (errno != EBADF) outcome += ", errno changed";
      sigset_t after;
      pthread_sigmask(SIG_SETMASK, nullptr, &after);
      sigset_t pending;
      sigpending(&pending);
      return outcome + " mask " + MaskText(after) + " pending " + MaskText(pending);
    });
    ASSERT_TRUE(end.exited) << "killed by signal " << end.signal;
    sigset_t before;
    sigemptyset(&before);
    sigaddset(&before, SIGUSR1);
    if (c.pipe_blocked_before) sigaddset(&before, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    if (c.pipe_pending_before) sigaddset(&pending, SIGPIPE);
    EXPECT_EQ(end.message, "EPIPE mask " + MaskText(before) + " pending " + MaskText(pending));
  }
}

// Past the file size limit the write fails with EFBIG instead of SIGXFSZ.
TEST(PlatformPosixWriteSignalGuard, FileSizeLimitFailsTheWrite) {
  ScratchDir dir("platform");
  const ChildEnd end = RunInChild([&](int) -> std::string {
    signal(SIGXFSZ, SIG_DFL);
    const rlimit limit{10, 10};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return "setrlimit failed";
    platform::File file;
    if (!file.OpenForWriting((dir / "out").c_str())) return "open failed";
    const platform::WriteSignalGuard guard;
    const std::string data(100, 'x');
    errno = 0;
    if (file.Write(data.data(), data.size())) return "wrote past the limit";
    return std::strerror(errno);
  });
  ASSERT_TRUE(end.exited) << "killed by signal " << end.signal;
  EXPECT_EQ(end.message, std::strerror(EFBIG));
}

// The caption, ": " and the text in one write; a text in code page 936 is
// shown in UTF-8 where the locale (here "C") cannot hold it.
TEST(PlatformPosixShowError, CaptionAndTextInTheLocalesCharacterSet) {
  struct Case {
    const char* what;
    const char* text;
    std::string shown;
  };
  const Case cases[] = {
      {"ASCII", "Read file failed!\n", "cap: Read file failed!\n"},
      {"code page 936", "\xB4\xF2\xBF\xAA\xD4\xB4\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC!\n",
       "cap: "
       "\xE6\x89\x93\xE5\xBC\x80\xE6\xBA\x90\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB1\xE8\xB4\xA5!\n"},
      {"UTF-8 kept", "\xE6\x96\x87 '/tmp/x'\n", "cap: \xE6\x96\x87 '/tmp/x'\n"},
      {"no text", nullptr, "cap: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StderrCapture capture;
    platform::ShowError("cap", c.text);
    EXPECT_EQ(capture.Finish(), c.shown);
  }
}

TEST(PlatformPosixEnvironment, ReadsTheEnvironment) {
  test::SetEnvironment("QUORVEL_PLATFORM_TEST", "value");
  std::string value;
  EXPECT_TRUE(platform::EnvironmentValue("QUORVEL_PLATFORM_TEST", &value));
  EXPECT_EQ(value, "value");
  test::UnsetEnvironment("QUORVEL_PLATFORM_TEST");
  EXPECT_FALSE(platform::EnvironmentValue("QUORVEL_PLATFORM_TEST", &value));
}

TEST(PlatformPosixModule, PathIsAbsoluteAndNamedBySharedObjectRules) {
  const std::string path = platform::ModulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path[0], '/');
  EXPECT_EQ(access(path.c_str(), F_OK), 0) << path;
  EXPECT_EQ(platform::ModuleNamingRule(), platform::ModuleNaming::SharedObject);
}

}  // namespace
}  // namespace quorvel
