// The built command against a second user who swaps folders for links
// while it runs, against originals that change before --rm, and against
// lists, outputs and messages that a careless or hostile hand gives it.
// Each case is what the command must do; a run on a build that looks names
// up again, reads a list twice or removes by name fails them. The swap
// races run QUORVEL_RACE_ROUNDS rounds (5 unless set; 200 for a proof run).
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/cli_test_support.h"
#include "cli/command_fixture.h"
#include "filecrypt/files.h"

namespace quorvel::test {
namespace {

uid_t NobodyUid() {
  const passwd* entry = getpwnam("nobody");
  return entry != nullptr ? entry->pw_uid : 65534;
}
gid_t NogroupGid() {
  const group* entry = getgrnam("nogroup");
  return entry != nullptr ? entry->gr_gid : 65534;
}

int RaceRounds() {
  const char* text = std::getenv("QUORVEL_RACE_ROUNDS");
  const int rounds = text != nullptr ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 5;
}

// Every regular file below `path` (links not followed), by path.
void FilesBelow(const std::string& path, std::vector<std::string>* files) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISREG(status.st_mode)) files->push_back(path);
  if (!S_ISDIR(status.st_mode)) return;
  for (const std::string& name : ScratchDir::NamesIn(path)) FilesBelow(path + "/" + name, files);
}

// A process of user nobody that swaps two names in a loop
// (renameat2 RENAME_EXCHANGE) until it is killed.
class Swapper {
 public:
  Swapper(const std::string& a, const std::string& b) {
    pid_ = fork();
    if (pid_ == 0) {
      if (setgroups(0, nullptr) != 0 || setresgid(NogroupGid(), NogroupGid(), NogroupGid()) != 0 ||
          setresuid(NobodyUid(), NobodyUid(), NobodyUid()) != 0) {
        _exit(2);
      }
      for (;;)
        syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), 2 /* RENAME_EXCHANGE */);
    }
  }
  ~Swapper() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

// One run of the command in the swap race: what it is, and its arguments.
struct RaceRun {
  const char* what;
  std::vector<std::string> args;
};

class HostilePaths : public CommandTest {
 protected:
  // The command through bash -c `script` ($Q the command, $K the key, in
  // the scratch folder).
  RunResult Shell(const std::string& script) {
    RunOptions options;
    options.directory = dir_.path();
    options.set_env = {"Q=" + kProgram, "K=" + key_};
    options.unset_env = {"QUORVEL_KEY_FILE"};
    return RunProgram({"/bin/bash", "-c", script}, options);
  }
  bool AsRootWithNobody() { return geteuid() == 0; }
  void SwapRace(const std::vector<RaceRun>& runs);
};

// The tree mallory owns in a shared folder: shared/mallory/sub a folder of
// hers and sublink her link to victim/, a 0700 folder of root's holding
// secret.enc (and, for --rm, precious); she swaps sub and sublink in a loop
// while root decrypts, encrypts with --rm or rekeys her tree.
// Whatever root runs on her tree, root's secret never lands where she can
// read it, nothing lands in victim/, and nothing of victim/ goes.
// The swap race under each of `runs` (their arguments after the command
// word; $M stands for mallory's folder): no run leaks, plants or removes.
void HostilePaths::SwapRace(const std::vector<RaceRun>& run_list) {
  if (!AsRootWithNobody()) GTEST_SKIP() << "not root: no second user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string shared = dir_ / "shared", mallory = shared + "/mallory",
                    victim = dir_ / "victim";
  const std::string secret = "root's secret, " + PatternBytes(200000, 7);
  const std::string secret_enc = Library(&EncryptFile, secret);
  const std::string bait_enc = Library(&EncryptFile, "mallory's bait");
  std::vector<RaceRun> runs = run_list;
  for (RaceRun& run : runs) {
    for (std::string& arg : run.args) {
      if (arg.starts_with("$M")) arg = mallory + arg.substr(2);
    }
  }
  WriteFile(dir_ / "new.key", "fedcba98765432100123456789abcdef\n");
  ASSERT_EQ(chmod((dir_ / "new.key").c_str(), 0600), 0);
  int faults = 0;
  std::string first_fault;
  std::map<std::string, int> kinds;  // "run: leaked" etc., for the message
  for (int round = 0; round < RaceRounds(); ++round) {
    for (const RaceRun& run : runs) {
      std::system(("rm -rf '" + shared + "' '" + victim + "'").c_str());
      ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
      ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
      ASSERT_EQ(mkdir(victim.c_str(), 0700), 0);
      WriteFile(victim + "/secret.enc", secret_enc);
      WriteFile(victim + "/precious", "root's precious file");
      for (const std::string& folder : {mallory, mallory + "/sub"}) {
        ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
        ASSERT_EQ(chown(folder.c_str(), NobodyUid(), NogroupGid()), 0);
      }
      ASSERT_EQ(chmod((mallory + "/sub").c_str(), 0777), 0);
      WriteFile(mallory + "/sub/secret.enc", bait_enc);
      WriteFile(mallory + "/sub/precious", "mallory's");
      ASSERT_EQ(symlink(victim.c_str(), (mallory + "/sublink").c_str()), 0);
      ASSERT_EQ(lchown((mallory + "/sublink").c_str(), NobodyUid(), NogroupGid()), 0);
      RunResult result;
      {
        Swapper swapper(mallory + "/sub", mallory + "/sublink");
        result = Quorvel(run.args);
      }
      std::string fault;
      std::vector<std::string> hers;
      FilesBelow(mallory, &hers);
      for (const std::string& file : hers) {
        if (ReadFile(file).find("root's secret") != std::string::npos) {
          fault += " leaked to " + file + ";";
          ++kinds[std::string(run.what) + ": leaked"];
        }
      }
      const std::vector<std::string> kept = ScratchDir::NamesIn(victim);
      if (kept != std::vector<std::string>{"precious", "secret.enc"}) {
        std::string names;
        for (const std::string& name : kept) names += " " + name;
        fault += " victim/ holds" + names + ";";
        ++kinds[std::string(run.what) + (kept.size() > 2 ? ": planted" : ": removed")];
      } else if (ReadFile(victim + "/secret.enc") != secret_enc ||
                 ReadFile(victim + "/precious") != "root's precious file") {
        fault += " victim/ changed;";
        ++kinds[std::string(run.what) + ": changed"];
      }
      if (!fault.empty()) {
        ++faults;
        if (first_fault.empty()) {
          first_fault = std::string(run.what) + " round " + std::to_string(round) + ":" + fault +
                        " (" + result.err.substr(0, 300) + ")";
        }
      }
    }
  }
  std::string tally;
  for (const auto& [kind, count] : kinds) tally += " " + kind + " " + std::to_string(count) + ";";
  EXPECT_EQ(faults, 0) << "of " << RaceRounds() * runs.size() << " runs;" << tally
                       << " first: " << first_fault;
}

TEST_F(HostilePaths, AFolderSwappedForALinkInALoopLeaksPlantsAndRemovesNothing) {
  SwapRace({
      {"decrypt -r", {"decrypt", "-q", "-k", key_, "-S", ".enc", "-r", "$M"}},
      {"decrypt typed", {"decrypt", "-q", "-f", "-k", key_, "-S", ".enc", "$M/sub/secret.enc"}},
      {"encrypt -r --rm", {"encrypt", "-q", "-k", key_, "-S", ".x", "-r", "--rm", "$M"}},
  });
}

// The same race under rekey -r, which rewrites each FILE in place.
TEST_F(HostilePaths, AFolderSwappedForALinkInALoopUnderRekeyChangesNothingOfHers) {
  SwapRace(
      {{"rekey -r",
        {"rekey", "-q", "-k", key_, "--new-key", dir_ / "new.key", "-S", ".enc", "-r", "$M"}}});
}

// Runs `args` and stops the command once it has begun reading `source`
// (its read offset past 0), does `meddle`, and lets it go on. False when
// the run ended before it could be caught (the file was too small).
// Waits for process `pid` to be stopped, then says whether its descriptor
// `fd` (a name in /proc/PID/fd) is still open and short of `size` bytes in.
bool StoppedWhileReading(pid_t pid, const std::string& fd, std::uint64_t size) {
  const std::string proc = "/proc/" + std::to_string(pid);
  for (;;) {
    std::string stat_line;
    try {
      stat_line = ReadFile(proc + "/stat");
    } catch (...) {
      return false;  // gone
    }
    const std::size_t close_paren = stat_line.rfind(')');
    if (close_paren == std::string::npos || close_paren + 2 >= stat_line.size()) return false;
    const char state = stat_line[close_paren + 2];
    if (state == 'T' || state == 't') break;
    if (state == 'Z' || state == 'X') return false;
    usleep(200);
  }
  std::string info;
  try {
    info = ReadFile(proc + "/fdinfo/" + fd);
  } catch (...) {
    return false;  // closed: the source was read
  }
  if (info.rfind("pos:\t", 0) != 0) return false;
  const std::uint64_t position = std::strtoull(info.c_str() + 5, nullptr, 10);
  return position < size;
}

bool MeddleWhileReading(CommandTest& test, const std::string& program,
                        const std::vector<std::string>& args, const std::string& source,
                        const std::function<void()>& meddle, RunResult* result) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.unset_env.push_back("QUORVEL_KEY_FILE");
  const Child child = Start(argv, options);
  close(child.stdin_pipe);
  struct stat source_status {};
  const std::uint64_t source_size = stat(source.c_str(), &source_status) == 0
                                        ? static_cast<std::uint64_t>(source_status.st_size)
                                        : 0;
  bool caught = false;
  bool missed = false;
  while (!caught && !TryWait(child, result)) {
    if (missed) {
      usleep(1000);
      continue;
    }
    const std::string fds = "/proc/" + std::to_string(child.pid) + "/fd";
    for (const std::string& name : ScratchDir::NamesIn(fds)) {
      char target[4096];
      const ssize_t length = readlink((fds + "/" + name).c_str(), target, sizeof target - 1);
      if (length <= 0 || std::string(target, static_cast<std::size_t>(length)) != source) continue;
      std::string info;
      try {
        info = ReadFile("/proc/" + std::to_string(child.pid) + "/fdinfo/" + name);
      } catch (...) {
        continue;
      }
      if (info.rfind("pos:\t0\n", 0) == 0) continue;  // not read yet
      if (kill(child.pid, SIGSTOP) != 0) break;
      // Once it is stopped, it must still be reading the source: the run may
      // have read it all between the look above and the signal (a slow
      // machine, a sanitizer's build of the test), and then it is no catch.
      if (!StoppedWhileReading(child.pid, name, source_size)) {
        kill(child.pid, SIGCONT);
        missed = true;
        break;
      }
      meddle();
      kill(child.pid, SIGCONT);
      caught = true;
      break;
    }
  }
  if (!caught) {
    close(child.stdout_pipe);
    close(child.stderr_pipe);
    return false;
  }
  // The rest of the run, its messages read.
  std::string err;
  char buffer[4096];
  ssize_t n;
  while ((n = read(child.stderr_pipe, buffer, sizeof buffer)) > 0) err.append(buffer, n);
  close(child.stderr_pipe);
  close(child.stdout_pipe);
  Wait(child, result);
  result->err = err;
  (void)test;
  return true;
}

// --rm keeps an original that changed while it was being encrypted: a line
// appended, or a new version put in its place by rename, as an editor does.
TEST_F(HostilePaths, RmKeepsAnOriginalThatChangedDuringTheRun) {
  const std::string a = dir_ / "a";
  const struct {
    const char* what;
    std::function<void()> meddle;
    std::string kept;  // what a must then hold
  } cases[] = {
      {"appended", [&] { std::system(("echo appended line >> '" + a + "'").c_str()); }, ""},
      {"renamed over",
       [&] {
         WriteFile(a + ".new", "the new version");
         rename((a + ".new").c_str(), a.c_str());
       },
       "the new version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool caught = false;
    RunResult result;
    std::string original;
    for (std::size_t size = 8 << 20; !caught && size <= (512u << 20); size *= 4) {
      std::remove((a + ".enc").c_str());
      original = PatternBytes(size, 3);
      WriteFile(a, original);
      caught = MeddleWhileReading(*this, kProgram,
                                  {"encrypt", "-T", "1", "--rm", "-k", key_, a, a + ".enc"}, a,
                                  c.meddle, &result);
    }
    ASSERT_TRUE(caught) << "the run ended before it was caught, even at 512 MiB";
    EXPECT_EQ(result.exit_code, 1) << result.err;
    if (!FileExists(a)) {
      ADD_FAILURE() << "removed: " << result.err;
      continue;
    }
    EXPECT_EQ(ReadFile(a), c.kept.empty() ? original + "appended line\n" : c.kept);
    EXPECT_NE(result.err.find("not removing '" + a + "'"), std::string::npos) << result.err;
  }
}

// A failed flush of the output's folder keeps the original (the second
// fsync the command makes, that of the folder, fails).
TEST_F(HostilePaths, RmKeepsTheOriginalWhenTheFolderFlushFails) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "no strace";
  WriteFile(dir_ / "a", "plain text\n");
  RunOptions options;
  options.unset_env = {"QUORVEL_KEY_FILE"};
  // LeakSanitizer cannot run in a traced process: the sanitizer build's
  // command would end in its error rather than its own exit status.
  options.set_env.push_back("ASAN_OPTIONS=detect_leaks=0");
  const RunResult result =
      RunProgram({"/usr/bin/strace", "-f", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                  "inject=fsync:error=EIO:when=2", kProgram, "encrypt", "--rm", "-k", key_,
                  dir_ / "a", dir_ / "a.enc"},
                 options);
  EXPECT_TRUE(FileExists(dir_ / "a")) << result.err;
  EXPECT_EQ(result.exit_code, 1) << result.err;
}

// --rm never removes SOURCE after writing to standard output or another
// descriptor, whatever its name; a link given as FILE is said to be one.
TEST_F(HostilePaths, RmDecidesOnTheOutputsKindNotItsSpelling) {
  for (const char* script : {"\"$Q\" encrypt --rm -k \"$K\" a /dev/stdout > out.enc",
                             "\"$Q\" encrypt --rm -k \"$K\" a /proc/self/fd/1 > out.enc",
                             "\"$Q\" encrypt --rm -k \"$K\" a /dev/fd/3 3> out.enc"}) {
    SCOPED_TRACE(script);
    WriteFile(dir_ / "a", "plain text\n");
    const RunResult result = Shell(script);
    EXPECT_TRUE(FileExists(dir_ / "a")) << result.err;
    EXPECT_EQ(ReadFile(dir_ / "out.enc").size(), 17u) << result.err;
  }
  WriteFile(dir_ / "b", "plain text\n");
  ASSERT_EQ(symlink("b", (dir_ / "link").c_str()), 0);
  const RunResult linked = Shell("\"$Q\" encrypt --rm -k \"$K\" link link.enc");
  EXPECT_TRUE(FileExists(dir_ / "b"));
  EXPECT_NE(linked.err.find("'link': it is a symbolic link"), std::string::npos) << linked.err;
}

// The key file given as the list of names is refused, and no message shows
// a digit of it.
TEST_F(HostilePaths, AKeyFileGivenAsTheListIsRefusedWithoutShowingIt) {
  WriteFile(dir_ / "new.key", "fedcba98765432100123456789abcdef\n");
  WriteFile(dir_ / "a", "x");
  for (const char* script : {"\"$Q\" encrypt -k \"$K\" -S .enc --files-from \"$K\"",
                             "\"$Q\" encrypt -k \"$K\" -S .enc --files-from - < \"$K\"",
                             "\"$Q\" decrypt -k \"$K\" -S .enc --files-from \"$K\"",
                             "\"$Q\" rekey -k \"$K\" --new-key new.key --files-from new.key",
                             "\"$Q\" rekey -k \"$K\" --new-key new.key --files-from - < new.key"}) {
    SCOPED_TRACE(script);
    const RunResult result = Shell(script);
    EXPECT_EQ(result.exit_code, 1);
    for (const char* digits :
         {"0123456789abcdef", "fedcba9876543210", "89abcdeffedc", "3210012345"}) {
      EXPECT_EQ(result.err.find(digits), std::string::npos) << result.err;
      EXPECT_EQ(result.out.find(digits), std::string::npos) << result.out;
    }
  }
}

// A list that is not a regular file is read once: a pipe's names are all
// worked on, and a FIFO's run ends.
TEST_F(HostilePaths, AListFromAPipeOrFifoIsReadOnce) {
  const struct {
    const char* what;
    const char* script;
  } cases[] = {
      {"process substitution",
       "\"$Q\" encrypt -q -k \"$K\" -S .enc --files-from <(printf 'a\\nb\\n')"},
      {"named FIFO",
       "mkfifo list && { printf 'a\\nb\\n' > list & } && "
       "timeout 60 \"$Q\" encrypt -q -k \"$K\" -S .enc --files-from list; s=$?; rm -f list; exit "
       "$s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir_ / "a", "first");
    WriteFile(dir_ / "b", "second");
    const RunResult result = Shell(c.script);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(FileExists(dir_ / "a.enc")) << result.err;
    EXPECT_TRUE(FileExists(dir_ / "b.enc")) << result.err;
    std::remove((dir_ / "a.enc").c_str());
    std::remove((dir_ / "b.enc").c_str());
  }
}

// With a list on standard input, an output that is a later FILE of the
// list is never worked on as that FILE: x.enc.enc's output replaces x.enc
// (--force), and x.enc is then refused, not decrypted from what replaced it.
TEST_F(HostilePaths, AnOutputOfTheListIsNeverALaterFileOfIt) {
  const std::string first = "what x.enc held";
  WriteFile(dir_ / "x.enc", Library(&EncryptFile, first));
  WriteFile(dir_ / "x.enc.enc", Library(&EncryptFile, Library(&EncryptFile, "planted")));
  const RunResult result = Shell(
      "printf 'x.enc.enc\\nx.enc\\n' | \"$Q\" decrypt -q -f -T 1 -k \"$K\" -S .enc --files-from -");
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_TRUE(!FileExists(dir_ / "x") || ReadFile(dir_ / "x") == first)
      << "x holds " << ReadFile(dir_ / "x") << "; " << result.err;
}

// An -o DIR another user made first (or a link of theirs by that name) in a
// shared folder is refused, its owner named, and nothing is written there.
TEST_F(HostilePaths, AnOutputFolderAnotherUserMadeFirstIsRefused) {
  if (!AsRootWithNobody()) GTEST_SKIP() << "not root: no second user";
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 01777), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir((dir_ / "vault").c_str(), 0700), 0);
  WriteFile(dir_ / "vault/s.enc", Library(&EncryptFile, "alice's plain text"));
  ASSERT_EQ(mkdir((shared + "/restore").c_str(), 0777), 0);
  ASSERT_EQ(chown((shared + "/restore").c_str(), NobodyUid(), NogroupGid()), 0);
  ASSERT_EQ(chmod((shared + "/restore").c_str(), 0777), 0);
  ASSERT_EQ(mkdir((shared + "/hers").c_str(), 0777), 0);
  ASSERT_EQ(chown((shared + "/hers").c_str(), NobodyUid(), NogroupGid()), 0);
  ASSERT_EQ(symlink("hers", (shared + "/linked").c_str()), 0);
  ASSERT_EQ(lchown((shared + "/linked").c_str(), NobodyUid(), NogroupGid()), 0);
  for (const char* out : {"restore", "linked"}) {
    SCOPED_TRACE(out);
    RunOptions options;
    options.directory = dir_.path();
    const RunResult result = Quorvel(
        {"decrypt", "-q", "-k", key_, "-S", ".enc", "-r", "-o", shared + "/" + out, "vault"},
        options);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("user 'nobody' (uid " + std::to_string(NobodyUid()) + ")"),
              std::string::npos)
        << result.err;
    std::vector<std::string> written;
    FilesBelow(shared, &written);
    EXPECT_TRUE(written.empty()) << written.front();
  }
}

// A message with a name longer than a message holds keeps its reason and
// shortens the name inside its quotes; the -T value is quoted like a name.
TEST_F(HostilePaths, ALongNameIsShortenedInsideItsQuotesAndTheReasonKept) {
  std::string name = dir_.path();
  while (name.size() < 9300) name += "/a-long-folder-name";
  name += "/x";
  const RunResult result = Quorvel({"encrypt", "-k", key_, "-S", ".enc", name});
  EXPECT_EQ(result.exit_code, 1);
  ASSERT_FALSE(result.err.empty());
  EXPECT_TRUE(std::regex_search(
      result.err, std::regex("^quorvel: cannot open '[^'\n]*\xe2\x80\xa6[^'\n]*': [A-Z][a-z ]+\n")))
      << result.err.substr(result.err.size() > 200 ? result.err.size() - 200 : 0);
  const RunResult threads = Quorvel({"encrypt", "-k", key_, "-T", "x\x1b]0;PWNED\a", "a", "b"});
  EXPECT_EQ(threads.exit_code, 2);
  EXPECT_EQ(threads.err.find('\x1b'), std::string::npos) << threads.err;
  EXPECT_EQ(threads.err.find('\a'), std::string::npos) << threads.err;
}

}  // namespace
}  // namespace quorvel::test
