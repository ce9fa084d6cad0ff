#include "output_file.h"
#include "signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <cerrno>
#include <fcntl.h>
#include <cstring>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/cli_test_support.h"
#include "support/child_process.h"

namespace quorvel::cli {
namespace {

using test::ChildEnd;
using test::FileExists;
using test::ModeOf;
using test::ReadFile;
using test::RunInChild;
using test::ScratchDir;
using test::StartWhenReady;
using test::WaitForChild;
using test::WriteFile;

void Put(AtomicOutput& output, const std::string& data) {
  ASSERT_EQ(write(output.fd(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
}

TEST(AtomicOutput, DestinationAppearsWholeOnlyAtCommit) {
  ScratchDir dir;
  const std::string destination = dir / "out.bin";
  AtomicOutput output;
  ASSERT_TRUE(output.Open(destination)) << std::strerror(errno);

  // The temporary file sits beside the destination, owner-only.
  const std::vector<std::string> names = dir.Names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind(".quorvel-out.bin-", 0), 0u) << names[0];
  EXPECT_EQ(ModeOf(dir / names[0]), 0600u);
  Put(output, "first part ");
  Put(output, "second part");
  EXPECT_FALSE(FileExists(destination));

  ASSERT_TRUE(output.Commit(false, 0640).ok());
  EXPECT_EQ(ReadFile(destination), "first part second part");
  EXPECT_EQ(ModeOf(destination), 0640u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out.bin"});
}

TEST(AtomicOutput, WithoutReplaceAFileThatAppearedMeanwhileIsKept) {
  ScratchDir dir;
  const std::string destination = dir / "out";
  AtomicOutput output;
  ASSERT_TRUE(output.Open(destination));
  Put(output, "new");
  WriteFile(destination, "someone else's");

  const CommitResult result = output.Commit(false, 0644);
  EXPECT_EQ(result.step, CommitStep::Rename);
  EXPECT_EQ(result.system_error, EEXIST);
  EXPECT_EQ(ReadFile(destination), "someone else's");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out"});
}

TEST(AtomicOutput, WithReplaceAnOldFileIsReplaced) {
  ScratchDir dir;
  const std::string destination = dir / "out";
  WriteFile(destination, "old and longer content");
  AtomicOutput output;
  ASSERT_TRUE(output.Open(destination));
  Put(output, "new");
  ASSERT_TRUE(output.Commit(true, 0600).ok());
  EXPECT_EQ(ReadFile(destination), "new");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out"});
}

TEST(AtomicOutput, DiscardAndDestructionLeaveNothing) {
  ScratchDir dir;
  WriteFile(dir / "kept", "old");
  {
    AtomicOutput output;
    ASSERT_TRUE(output.Open(dir / "kept"));
    Put(output, "abandoned");
    output.Discard();
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"kept"});
  }
  {
    AtomicOutput output;
    ASSERT_TRUE(output.Open(dir / "other"));
    Put(output, "abandoned");
  }
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"kept"});
  EXPECT_EQ(ReadFile(dir / "kept"), "old");
}

TEST(AtomicOutput, MissingDirectoryFailsToOpen) {
  ScratchDir dir;
  AtomicOutput output;
  errno = 0;
  EXPECT_FALSE(output.Open(dir / "no/such/out"));
  EXPECT_EQ(errno, ENOENT);
}

TEST(AtomicOutput, NameWithoutDirectoryIsInTheCurrentOne) {
  ScratchDir dir;
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    AtomicOutput output;
    ASSERT_TRUE(output.Open("plain"));
    const std::vector<std::string> names = dir.Names();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind(".quorvel-plain-", 0), 0u) << names[0];
    Put(output, "x");
    EXPECT_TRUE(output.Commit(false, 0600).ok());
  }
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_EQ(ReadFile(dir / "plain"), "x");
}

// Sends the signal to the forked child and waits for its end, as
// SignalAndWait does (sent again where the sanitizer may drop it): the
// signal that ended it, 0 if it exited, -1 if it had not ended after 10 s
// (it is then killed).
int SignalThatEndsIt(pid_t pid, int signal_number) {
  test::Child child;
  child.pid = pid;
  test::RunResult result;
  if (!test::SignalAndWait(child, signal_number, &result)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
  }
  return result.signal_number;
}

// A fatal signal during the work removes the temporary file and still ends
// the process by that signal.
TEST(SignalCleanup, RemovesTheTemporaryFileAndDiesByTheSignal) {
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    ScratchDir dir;
    WriteFile(dir / "out", "old");
    const pid_t pid = StartWhenReady([&](int ready) {
      InstallSignalCleanup();
      AtomicOutput output;
      if (!output.Open(dir / "out")) _exit(11);
      if (write(output.fd(), "partial", 7) != 7) _exit(13);
      if (write(ready, "r", 1) != 1) _exit(12);
      for (;;) pause();
    });
    EXPECT_EQ(dir.Names().size(), 2u) << "the temporary file exists";
    EXPECT_EQ(SignalThatEndsIt(pid, signal_number), signal_number);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"out"});
    EXPECT_EQ(ReadFile(dir / "out"), "old");
  }
}

// Many outputs open at once on several threads, the signal taken by yet
// another thread: every temporary file is removed, the old files stay.
TEST(SignalCleanup, RemovesEveryOpenTemporaryFileWhicheverThreadTakesTheSignal) {
  constexpr int kOutputs = 12;
  ScratchDir dir;
  WriteFile(dir / "out0", "old");
  const pid_t pid = StartWhenReady([&](int ready) {
    InstallSignalCleanup();
    // One more thread with nothing open, where the signal may land.
    std::thread idle([] {
      for (;;) pause();
    });
    std::vector<std::thread> writers;
    std::atomic<int> opened{0};
    for (int i = 0; i < kOutputs; ++i) {
      writers.emplace_back([&, i] {
        AtomicOutput output;
        if (!output.Open(dir / ("out" + std::to_string(i)))) _exit(11);
        if (write(output.fd(), "partial", 7) != 7) _exit(13);
        if (++opened == kOutputs && write(ready, "r", 1) != 1) _exit(12);
        for (;;) pause();
      });
    }
    for (;;) pause();
  });
  EXPECT_EQ(dir.Names().size(), kOutputs + 1u) << "every temporary file exists";
  EXPECT_EQ(SignalThatEndsIt(pid, SIGTERM), SIGTERM);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"out0"});
  EXPECT_EQ(ReadFile(dir / "out0"), "old");
}

// Threads opening, committing and discarding outputs without pause, the
// signal landing on any of them at any step: the process ends by it, no
// temporary file is left, and every committed file is whole.
TEST(SignalCleanup, LeavesNoTemporaryFileWhileThreadsOpenAndCommitWithoutPause) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScratchDir dir;
    const pid_t pid = StartWhenReady([&](int ready) {
      InstallSignalCleanup();
      std::atomic<int> started{0};
      std::vector<std::thread> threads;
      for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
          const std::string prefix = dir / ("t" + std::to_string(i));
          char names[] = "-0";  // eight names a thread, each used again
          for (unsigned n = 0;; ++n) {
            AtomicOutput output;
            names[1] = static_cast<char>('0' + n % 8);
            if (!output.Open(prefix + names)) _exit(11);
            if (write(output.fd(), "whole", 5) != 5) _exit(14);
            if (n % 3 == 2) {
              output.Discard();
            } else if (!output.Commit(true, 0644).ok()) {
              _exit(12);
            }
            if (n == 0 && ++started == kThreads && write(ready, "r", 1) != 1) _exit(13);
          }
        });
      }
      // The signal goes to one of the threads at work, not to this one.
      sigset_t term;
      sigemptyset(&term);
      sigaddset(&term, SIGTERM);
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
      for (;;) pause();
    });
    EXPECT_EQ(SignalThatEndsIt(pid, SIGTERM), SIGTERM);
    for (const std::string& name : dir.Names()) {
      if (name.rfind(".quorvel-", 0) == 0) {
        ADD_FAILURE() << name << " left behind";
      } else {
        EXPECT_EQ(ReadFile(dir / name), "whole") << name;
      }
    }
  }
}

// The hook runs before the clean-up, and the temporary file is removed from
// the directory that was opened, though that directory has been renamed
// and another put in its place.
int hook_pipe = -1;
void WriteHookMark() {
  const char mark = 'h';
  if (write(hook_pipe, &mark, 1) != 1) _exit(20);
}

TEST(SignalCleanup, RunsTheHookAndCleansTheDirectoryThatWasOpened) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  int hook[2];
  ASSERT_EQ(pipe(hook), 0);
  const pid_t pid = StartWhenReady([&](int ready) {
    close(hook[0]);
    hook_pipe = hook[1];
    InstallSignalCleanup();
    SetSignalCleanupHook(WriteHookMark);
    AtomicOutput output;
    if (!output.Open(dir / "d/out")) _exit(11);
    if (rename((dir / "d").c_str(), (dir / "d.old").c_str()) != 0) _exit(12);
    if (mkdir((dir / "d").c_str(), 0700) != 0) _exit(13);
    if (write(ready, "r", 1) != 1) _exit(14);
    for (;;) pause();
  });
  close(hook[1]);
  char byte = 0;
  EXPECT_EQ(ScratchDir::NamesIn(dir / "d.old").size(), 1u);
  EXPECT_EQ(SignalThatEndsIt(pid, SIGUSR1), SIGUSR1);
  EXPECT_EQ(read(hook[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'h');
  close(hook[0]);
  EXPECT_TRUE(ScratchDir::NamesIn(dir / "d.old").empty());
  EXPECT_TRUE(ScratchDir::NamesIn(dir / "d").empty());
}

// Commit renames within the opened directory too.
TEST(AtomicOutput, CommitLandsInTheDirectoryThatWasOpened) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  AtomicOutput output;
  ASSERT_TRUE(output.Open(dir / "d/out"));
  Put(output, "data");
  ASSERT_EQ(rename((dir / "d").c_str(), (dir / "d.old").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  ASSERT_TRUE(output.Commit(false, 0600).ok());
  EXPECT_EQ(ReadFile(dir / "d.old/out"), "data");
  EXPECT_TRUE(ScratchDir::NamesIn(dir / "d").empty());
}

// A caller that puts the file in place itself (rekey's journal): in a
// folder held open, the file renamed by the callback; a failing callback
// leaves nothing.
TEST(AtomicOutput, CommitThroughACallbackInAFolderHeldOpen) {
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "d").c_str(), 0700), 0);
  const FolderRef folder = OpenFolderAt(AT_FDCWD, dir / "d", dir / "d");
  ASSERT_TRUE(folder);
  for (const int error : {0, EIO}) {
    SCOPED_TRACE(error);
    AtomicOutput output;
    ASSERT_TRUE(output.Open(folder, "out"));
    Put(output, "data");
    const CommitResult result =
        output.CommitThrough([&](int fd, int directory, const char* temporary, const char* name) {
          if (error != 0) return error;
          if (fsync(fd) != 0) return errno;
          return renameat(directory, temporary, directory, name) == 0 ? 0 : errno;
        });
    EXPECT_EQ(result.ok(), error == 0);
    if (error == 0) {
      EXPECT_EQ(ReadFile(dir / "d/out"), "data");
      ASSERT_EQ(unlink((dir / "d/out").c_str()), 0);
    } else {
      EXPECT_EQ(result.step, CommitStep::Rename);
      EXPECT_EQ(result.system_error, EIO);
    }
    EXPECT_TRUE(ScratchDir::NamesIn(dir / "d").empty());
  }
}

// In a child, where the first call is the test's: the umask is read once
// and never changed.
TEST(NewFileMode, FollowsTheUmaskReadOnceAndLeavesIt) {
  const test::ChildEnd end = test::RunInChild([](int) -> std::string {
    umask(027);
    if (NewFileMode() != 0640u) return "not the umask's mode";
    umask(0);
    if (NewFileMode() != 0640u) return "the umask read again";
    if (umask(0) != 0) return "the umask changed";
    return "ok";
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.message, "ok");
}

}  // namespace
}  // namespace quorvel::cli
