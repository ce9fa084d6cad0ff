// Typed names as the command resolves them: each folder once, for --rm
// too, and another user's links not followed. (--rm after standard output,
// of an original that changed, after a failed flush: cli_hostile_paths_tests.)
// The race is made wide with strace, which stops the command (SIGSTOP) at
// the rename of its output while the test swaps the folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/command_fixture.h"

namespace quorvel::test {
namespace {

bool HaveStrace() { return access("/usr/bin/strace", X_OK) == 0; }

// The environment of a command run under strace: a leak checker cannot
// stop the threads of a process that is already traced (the sanitizer
// builds' runtimes would end the command).
RunOptions Traced() {
  RunOptions options;
  options.unset_env.push_back("QUORVEL_KEY_FILE");
  options.set_env.push_back("ASAN_OPTIONS=detect_leaks=0");
  return options;
}

// The first child of process `pid`, or -1.
int ChildOf(int pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                         "/children");
  int child = -1;
  children >> child;
  return child;
}

// Waits (up to 20 s) until `predicate` holds.
bool WaitUntil(const std::function<bool()>& predicate) {
  for (int i = 0; i < 2000; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}

class TypedNames : public CommandTest {
 protected:
  // The command under strace, stopped by SIGSTOP at its first renameat2
  // (the commit of its output); `meanwhile` runs while it is stopped, then
  // it goes on to its end.
  RunResult StoppedAtCommit(const std::vector<std::string>& args,
                            const std::function<void()>& meanwhile) {
    const std::string log = dir_ / "strace.log";
    std::vector<std::string> argv{"/usr/bin/strace",
                                  "-f",
                                  "-o",
                                  log,
                                  "-e",
                                  "trace=renameat2",
                                  "-e",
                                  "inject=renameat2:signal=SIGSTOP:when=1",
                                  kProgram};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string messages = dir_ / "messages";
    const int err = open(messages.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    RunOptions options = Traced();
    options.stderr_fd = err;
    const Child child = Start(argv, options);
    close(err);
    const bool stopped = WaitUntil([&] {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      return text.str().find("stopped by SIGSTOP") != std::string::npos;
    });
    const int command = ChildOf(child.pid);
    EXPECT_TRUE(stopped && command > 0) << "the command never stopped at its commit";
    if (stopped) meanwhile();
    if (command > 0) kill(command, SIGCONT);
    RunResult result;
    Wait(child, &result);
    for (int pipe_end : {child.stdin_pipe, child.stdout_pipe, child.stderr_pipe}) {
      if (pipe_end >= 0) close(pipe_end);
    }
    result.err = ReadFile(messages);
    std::remove(log.c_str());
    std::remove(messages.c_str());
    return result;
  }

  std::string Encrypted(const std::string& plain) { return Library(&EncryptFile, plain); }
};

// The folder of a typed name swapped for a link to another folder during
// the run: the file removed is the one read, in the folder opened at the
// start; the other folder's files stay.
TEST_F(TypedNames, RemoveTakesTheFileThatWasReadWhenItsFolderIsSwapped) {
  if (!HaveStrace()) GTEST_SKIP() << "no strace to stop the command at its commit";
  const std::string d = dir_ / "d", moved = dir_ / "d.moved", victim = dir_ / "victim";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  WriteFile(d + "/a", "read");
  WriteFile(victim + "/a", "the victim's");
  WriteFile(victim + "/a.enc", "the victim's output");
  const RunResult result =
      StoppedAtCommit({"encrypt", "--rm", "-k", key_, d + "/a", d + "/a.enc"}, [&] {
        ASSERT_EQ(rename(d.c_str(), moved.c_str()), 0);
        ASSERT_EQ(symlink(victim.c_str(), d.c_str()), 0);
      });
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ScratchDir::NamesIn(moved), std::vector<std::string>{"a.enc"});
  EXPECT_EQ(ReadFile(moved + "/a.enc"), Encrypted("read"));
  EXPECT_EQ(ReadFile(victim + "/a"), "the victim's");
  EXPECT_EQ(ReadFile(victim + "/a.enc"), "the victim's output");
}

// A link another user put in a shared folder is not followed, on the way
// to a typed name or as its last part, as SOURCE or DESTINATION.
TEST_F(TypedNames, AnotherUsersLinkInASharedFolderIsNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no link of another user can be made";
  const std::string shared = dir_ / "shared", victim = dir_ / "victim";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
  WriteFile(victim + "/secret", "root's secret");
  WriteFile(dir_ / "plain", "plain");
  for (const char* link : {"folder", "file"}) {
    const std::string target = std::string(link) == "folder" ? victim : victim + "/secret";
    ASSERT_EQ(symlink(target.c_str(), (shared + "/" + link).c_str()), 0);
    ASSERT_EQ(lchown((shared + "/" + link).c_str(), 4242, 4242), 0);
  }
  struct Case {
    std::vector<std::string> args;
    std::string link;
  };
  const std::vector<Case> cases{
      {{"encrypt", "-k", key_, shared + "/folder/secret", dir_ / "out"}, shared + "/folder"},
      {{"encrypt", "-k", key_, shared + "/file", dir_ / "out"}, shared + "/file"},
      {{"encrypt", "-k", key_, dir_ / "plain", shared + "/folder/planted"}, shared + "/folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[3] + " " + c.args[4]);
    std::remove((dir_ / "out").c_str());
    const RunResult result = Quorvel(c.args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "quorvel: refusing to follow '" + c.link +
                              "': it is a link in a shared folder, owned by uid 4242, who is"
                              " neither you nor the folder's owner\n");
    EXPECT_FALSE(FileExists(dir_ / "out"));
  }
  EXPECT_EQ(ScratchDir::NamesIn(victim), std::vector<std::string>{"secret"});
}

}  // namespace
}  // namespace quorvel::test
