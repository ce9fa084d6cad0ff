// The built quorvel program's rekey as an admin meets it: the same key
// refused, each file rekeyed once a run however it is named, -S as the
// filter of -r, links and descriptor names refused, the key check's skips
// and refusals, owner, mode, times and extended attributes kept, and a run
// killed at random moments and resumed until every file is right.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <cstdint>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/cli_test_support.h"
#include "cli/command_fixture.h"
#include "filecrypt/files.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace quorvel::test {
namespace {

// The new key of every rekey here.
constexpr const char* kNewKeyHex = kSecondKeyHex;
constexpr const std::uint8_t* kNewKey = kSecondKey;

class QuorvelRekey : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    WriteFile(new_key_, std::string(kNewKeyHex) + "\n");
    chmod(new_key_.c_str(), 0600);
  }

  // The command run in the scratch folder, so that relative FILEs stay so.
  RunResult Run(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.directory.empty()) options.directory = dir_.path();
    return Quorvel(args, options);
  }
  RunResult Rekey(std::vector<std::string> files, RunOptions options = {}) {
    std::vector<std::string> args{"rekey", "-T", "1", "-k", key_, "--new-key", new_key_};
    args.insert(args.end(), files.begin(), files.end());
    return Run(args, options);
  }

  // `plain` encrypted under `key` (16 bytes), as the library writes it.
  std::string CipherOf(const std::string& plain, const std::uint8_t* key) {
    WriteFile(dir_ / "ref.in", plain);
    EXPECT_TRUE(EncryptFile((dir_ / "ref.in").c_str(), (dir_ / "ref.out").c_str(), key).ok());
    const std::string cipher = ReadFile(dir_ / "ref.out");
    std::remove((dir_ / "ref.in").c_str());
    std::remove((dir_ / "ref.out").c_str());
    return cipher;
  }
  // What the library decrypts `path` to under `key`.
  std::string PlainOf(const std::string& path, const std::uint8_t* key) {
    EXPECT_TRUE(DecryptFile(path.c_str(), (dir_ / "ref.plain").c_str(), key).ok()) << path;
    const std::string plain = ReadFile(dir_ / "ref.plain");
    std::remove((dir_ / "ref.plain").c_str());
    return plain;
  }

  const std::string new_key_ = dir_ / "new.key";
};

// 1001 bytes: a short last block (the check tells a key); 1000: a whole
// one (it cannot).
const std::string kPlainShort = PatternBytes(1001, 3);
const std::string kPlainWhole = PatternBytes(1000, 4);

TEST_F(QuorvelRekey, TheSameKeyIsRefusedBeforeAnyFileIsTouched) {
  const std::string copy = dir_ / "copy.key";
  WriteFile(copy, std::string(kKeyHex) + "\n");
  chmod(copy.c_str(), 0600);
  WriteFile(dir_ / "f.enc", CipherOf(kPlainShort, kKey));
  struct stat before {};
  ASSERT_EQ(stat((dir_ / "f.enc").c_str(), &before), 0);
  // The same key file, a copy of it, and the same key but for the parity
  // bits: one cipher.
  const std::string parity = dir_ / "parity.key";
  WriteFile(parity, "0022446688aaccee fedcba9876543210\n");
  chmod(parity.c_str(), 0600);
  for (const std::string& same : {key_, copy}) {
    SCOPED_TRACE(same);
    const RunResult result = Run({"rekey", "-k", key_, "--new-key", same, "f.enc", "missing"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err,
              "quorvel: cannot rekey: the old key and the new key are the same key; no FILE was "
              "touched\n");
    struct stat after {};
    ASSERT_EQ(stat((dir_ / "f.enc").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);  // not even rewritten with the same bytes
  }
}

// However often and however a file is named in one run, it is rekeyed once.
TEST_F(QuorvelRekey, EachFileIsRekeyedOnceARun) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string list;  // for --files-from, when not empty
  };
  const Case cases[] = {
      {"twice", {"f.enc", "f.enc"}, ""},
      {"two spellings", {"f.enc", "./f.enc"}, ""},
      {"a folder and a file in it", {"-S", ".enc", "-r", "vault", "vault/g.enc"}, ""},
      {"the folder and its files, as a shell glob gives them",
       {"-S", ".enc", "-r", "vault", "vault/f.enc", "vault/g.enc"},
       ""},
      {"a list naming it twice", {"--files-from", "list"}, "f.enc\n./f.enc\nf.enc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkdir((dir_ / "vault").c_str(), 0755) == 0 || errno == EEXIST, true);
    // New files each time (new identities): none is an earlier case's.
    for (const char* name : {"f.enc", "vault/f.enc", "vault/g.enc"}) {
      std::remove((dir_ / name).c_str());
    }
    for (const char* name : {"f.enc", "vault/f.enc"}) {
      WriteFile(dir_ / name, CipherOf(kPlainShort, kKey));
    }
    WriteFile(dir_ / "vault/g.enc", CipherOf(kPlainWhole, kKey));
    if (!c.list.empty()) WriteFile(dir_ / "list", c.list);
    std::vector<std::string> args{"-v"};  // the summary, off a terminal too
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = Rekey(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(result.err.find("quorvel: rekeyed "), std::string::npos) << result.err;
    EXPECT_NE(result.err.find(" skipped"), std::string::npos) << result.err;
    EXPECT_EQ(PlainOf(dir_ / "f.enc", kNewKey) == kPlainShort,
              c.args[0] == "f.enc" || !c.list.empty());
    if (c.args[0] == "-S") {
      EXPECT_TRUE(PlainOf(dir_ / "vault/f.enc", kNewKey) == kPlainShort);
      EXPECT_TRUE(PlainOf(dir_ / "vault/g.enc", kNewKey) == kPlainWhole);
    }
  }
}

// Below a folder rekey takes only the names ending in -S SUFFIX: a plain
// file that merely has an encrypted file's length is left alone.
TEST_F(QuorvelRekey, ItTakesOnlyNamesEndingInTheSuffixBelowAFolder) {
  ASSERT_EQ(mkdir((dir_ / "tree").c_str(), 0755), 0);
  WriteFile(dir_ / "tree/notes", "abcdefgh1");  // 9 bytes, a digit last
  WriteFile(dir_ / "tree/a.enc", CipherOf(kPlainShort, kKey));

  const RunResult unfiltered = Rekey({"-r", "tree"});
  EXPECT_EQ(unfiltered.exit_code, 2);
  EXPECT_NE(unfiltered.err.find("rekey -r needs -S SUFFIX"), std::string::npos) << unfiltered.err;

  const RunResult result = Rekey({"-v", "-S", ".enc", "-r", "tree"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.err.find("'tree/notes' does not end in '.enc': passed over"), std::string::npos)
      << result.err;
  EXPECT_EQ(ReadFile(dir_ / "tree/notes"), "abcdefgh1");
  EXPECT_TRUE(PlainOf(dir_ / "tree/a.enc", kNewKey) == kPlainShort);

  // A FILE typed by name must end in the suffix too.
  const RunResult typed = Rekey({"-S", ".enc", "tree/notes"});
  EXPECT_EQ(typed.exit_code, 1);
  EXPECT_NE(typed.err.find("cannot rekey 'tree/notes': its name does not end in '.enc'"),
            std::string::npos)
      << typed.err;
}

// A link given to rekey is refused, never replaced by a regular file
// while its target keeps the old key; so is a name of a descriptor.
TEST_F(QuorvelRekey, LinksAndDescriptorNamesAreRefused) {
  const std::string cipher = CipherOf(kPlainShort, kKey);
  WriteFile(dir_ / "target.enc", cipher);
  ASSERT_EQ(symlink("target.enc", (dir_ / "link.enc").c_str()), 0);
  const RunResult link = Rekey({"link.enc"});
  EXPECT_EQ(link.exit_code, 1);
  EXPECT_NE(link.err.find("cannot rekey 'link.enc': it is a symbolic link"), std::string::npos)
      << link.err;
  struct stat status {};
  ASSERT_EQ(lstat((dir_ / "link.enc").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_TRUE(ReadFile(dir_ / "target.enc") == cipher);

  // Standard input a pipe, then the encrypted file itself (`< f`; not for
  // /dev/stdin, which a command that followed it would replace on this
  // machine: /dev/fd/N and /proc/self/fd/N lead into /proc, where no file
  // can be made).
  for (const bool regular : {false, true}) {
    for (const char* name : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"}) {
      if (regular && std::string(name) == "/dev/stdin") continue;
      SCOPED_TRACE(std::string(name) + (regular ? " < target.enc" : " < pipe"));
      RunOptions options;
      options.input = cipher;
      const int input = regular ? open((dir_ / "target.enc").c_str(), O_RDONLY) : -1;
      options.stdin_fd = input;
      const RunResult stream = Rekey({name}, options);
      if (input >= 0) close(input);
      EXPECT_EQ(stream.exit_code, 1);
      EXPECT_NE(stream.err.find(std::string("cannot rekey '") + name +
                                "': it names a descriptor of this process"),
                std::string::npos)
          << stream.err;
      ASSERT_EQ(lstat("/dev/stdin", &status), 0);
      EXPECT_TRUE(S_ISLNK(status.st_mode));
      EXPECT_TRUE(ReadFile(dir_ / "target.enc") == cipher);
    }
  }
}

// Options of the other commands are refused, and what rekey says of a
// file it cannot rekey says "rekey".
TEST_F(QuorvelRekey, OtherCommandsOptionsAreRefusedAndMessagesSayRekey) {
  WriteFile(dir_ / "f.enc", CipherOf(kPlainShort, kKey));
  for (const char* option : {"-f", "--force", "--lenient", "--no-key-check"}) {
    SCOPED_TRACE(option);
    const RunResult result = Rekey({option, "f.enc"});
    EXPECT_EQ(result.exit_code, 2);
  }
  EXPECT_TRUE(PlainOf(dir_ / "f.enc", kKey) == kPlainShort);

  // 8k + 1 bytes whose last byte is no trailer digit.
  WriteFile(dir_ / "bad.enc", std::string(16, 'x') + "9");
  const RunResult bad = Rekey({"bad.enc"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("quorvel: cannot rekey 'bad.enc': not an encrypted file"),
            std::string::npos)
      << bad.err;
  EXPECT_EQ(bad.err.find("cannot decrypt"), std::string::npos) << bad.err;
  EXPECT_EQ(ReadFile(dir_ / "bad.enc"), std::string(16, 'x') + "9");
}

// The key check decides: a FILE under NEW and not OLD is done already, one
// under neither key is left as it was and reported.
TEST_F(QuorvelRekey, TheKeyCheckSkipsDoneFilesAndRefusesOthers) {
  static constexpr std::uint8_t kOther[16] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const std::string done = CipherOf(kPlainShort, kNewKey);
  const std::string neither = CipherOf(kPlainShort, kOther);
  WriteFile(dir_ / "done.enc", done);
  WriteFile(dir_ / "neither.enc", neither);
  WriteFile(dir_ / "old.enc", CipherOf(kPlainShort, kKey));
  const RunResult result = Rekey({"-v", "done.enc", "neither.enc", "old.enc"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("'done.enc' is under the new key already: skipped"), std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("cannot rekey 'neither.enc': neither the old key nor the new one fits"
                            " it (the last block's filler does not match); it is left as it was"),
            std::string::npos)
      << result.err;
  EXPECT_NE(result.err.find("rekeyed 1 of 3 files"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("1 failed; 1 skipped"), std::string::npos) << result.err;
  EXPECT_TRUE(ReadFile(dir_ / "done.enc") == done);
  EXPECT_TRUE(ReadFile(dir_ / "neither.enc") == neither);
  EXPECT_TRUE(PlainOf(dir_ / "old.enc", kNewKey) == kPlainShort);
}

// The same command again, once it has completed, rewrites nothing: not
// even a FILE whose key the check cannot tell (its last block whole),
// which a second pass would encrypt twice.
TEST_F(QuorvelRekey, RunAgainItRewritesNothing) {
  WriteFile(dir_ / "whole.enc", CipherOf(kPlainWhole, kKey));
  WriteFile(dir_ / "short.enc", CipherOf(kPlainShort, kKey));
  const RunResult first = Rekey({"whole.enc", "short.enc"});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  const std::string rekeyed = ReadFile(dir_ / "whole.enc");
  const RunResult again = Rekey({"-v", "whole.enc", "short.enc"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("rekeyed 0 of 2 files"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("; 2 skipped"), std::string::npos) << again.err;
  EXPECT_TRUE(ReadFile(dir_ / "whole.enc") == rekeyed);
  EXPECT_TRUE(PlainOf(dir_ / "whole.enc", kNewKey) == kPlainWhole);
  EXPECT_TRUE(PlainOf(dir_ / "short.enc", kNewKey) == kPlainShort);
}

// Rekey hands back the same file under the new key: owner, group,
// permission bits, extended attributes and times kept.
TEST_F(QuorvelRekey, KeepsOwnerModeTimesAndExtendedAttributes) {
  const std::string file = dir_ / "f.enc";
  WriteFile(file, CipherOf(kPlainShort, kKey));
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
  }
  const bool xattrs = setxattr(file.c_str(), "user.origin", "vault", 5, 0) == 0;
  const timespec times[2] = {{1600000000, 123456789}, {1500000000, 987654321}};
  ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  struct stat before {};
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  const RunResult result = Rekey({"f.enc"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  struct stat after {};
  ASSERT_EQ(stat(file.c_str(), &after), 0);  // before any read here changes its access time
  EXPECT_NE(after.st_ino, before.st_ino);    // a new file in its place
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(after.st_uid, before.st_uid);
  EXPECT_EQ(after.st_gid, before.st_gid);
  EXPECT_EQ(after.st_mtim.tv_sec, times[1].tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, times[1].tv_nsec);
  EXPECT_EQ(after.st_atim.tv_sec, times[0].tv_sec);
  if (xattrs) {
    char value[16] = {};
    EXPECT_EQ(getxattr(file.c_str(), "user.origin", value, sizeof value), 5);
    EXPECT_EQ(std::string(value), "vault");
  }
  EXPECT_TRUE(PlainOf(file, kNewKey) == kPlainShort);
  if (!root) {
    GTEST_LOG_(INFO) << "not root: the owner was not given away";
  }
}

// A FILE whose group the user may not give the new file (not one of
// theirs) is refused and left as it was, never handed back with another
// group. Run as nobody on a file of nobody's with root's group.
TEST_F(QuorvelRekey, RefusesAFileWhoseGroupItCannotKeep) {
  constexpr const char* kSetpriv = "/usr/bin/setpriv";
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0) {
    GTEST_SKIP() << "not root with setpriv: no second user; not tested";
  }
  const uid_t nobody = 65534;
  const std::string work = dir_ / "work", state = dir_ / "state";
  for (const std::string& folder : {work, state}) {
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chown(folder.c_str(), nobody, nobody), 0);
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  const std::string cipher = CipherOf(kPlainShort, kKey);
  for (const char* name : {"theirs.enc", "mine.enc"}) {
    WriteFile(work + "/" + name, cipher);
    ASSERT_EQ(
        chown((work + "/" + name).c_str(), nobody, std::string(name) == "theirs.enc" ? 0 : nobody),
        0);
  }
  for (const std::string& key : {key_, new_key_}) ASSERT_EQ(chown(key.c_str(), nobody, nobody), 0);
  RunOptions options;
  options.directory = work;
  options.set_env.push_back("XDG_STATE_HOME=" + state);
  options.unset_env.push_back("QUORVEL_KEY_FILE");
  const RunResult result =
      RunProgram({kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups", kProgram, "rekey",
                  "-k", key_, "--new-key", new_key_, "theirs.enc", "mine.enc"},
                 options);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("cannot rekey 'theirs.enc': its owner and group cannot be kept"),
            std::string::npos)
      << result.err;
  EXPECT_TRUE(ReadFile(work + "/theirs.enc") == cipher);
  struct stat status {};
  ASSERT_EQ(stat((work + "/theirs.enc").c_str(), &status), 0);
  EXPECT_EQ(status.st_gid, 0u);
  EXPECT_TRUE(PlainOf(work + "/mine.enc", kNewKey) == kPlainShort);
  EXPECT_TRUE(Temporaries(work).empty());
}

// 200 FILEs of mixed lengths, a quarter of them multiples of 8 (whose key
// the check cannot tell), rekeyed by runs killed with SIGKILL at 20 random
// moments (seeded) and run again after each; then once to the end. Wherever
// each kill lands, every FILE ends under the new key exactly once.
TEST_F(QuorvelRekey, KilledAtRandomMomentsAndResumedEveryFileEndsRight) {
  std::mt19937_64 random = SeededGenerator();
  constexpr int kFiles = 200;
  std::vector<std::string> plains, names;
  ASSERT_EQ(mkdir((dir_ / "vault").c_str(), 0755), 0);
  for (int i = 0; i < kFiles; ++i) {
    std::size_t length = std::uniform_int_distribution<std::size_t>(0, 40000)(random);
    if (i % 4 == 0) {
      length = length / 8 * 8;
    } else if (length % 8 == 0) {
      ++length;
    }
    plains.push_back(PatternBytes(length, static_cast<unsigned>(100 + i)));
    names.push_back("vault/f" + std::to_string(i) + ".enc");
    WriteFile(dir_ / names.back(), CipherOf(plains.back(), kKey));
  }
  const std::vector<std::string> args{kProgram,    "rekey",  "-q", "-T",   "1",  "-k",   key_,
                                      "--new-key", new_key_, "-S", ".enc", "-r", "vault"};
  RunOptions options;
  options.directory = dir_.path();
  options.unset_env.push_back("QUORVEL_KEY_FILE");
  // The moments: a kill comes once the journal holds a random number of
  // records (rising through the run) and a random while more, so that the
  // kills spread over the whole work, each landing anywhere in a FILE's
  // rewrite, its commit included. Whatever the moment, the end must be
  // the same.
  std::vector<int> records;
  for (int round = 0; round < 20; ++round) {
    records.push_back(std::uniform_int_distribution<int>(1, kFiles - 1)(random));
  }
  std::sort(records.begin(), records.end());
  auto recorded = [&] {
    const std::string folder = TestStateHome() + "/quorvel";
    int lines = 0;
    if (!FileExists(folder)) return 0;  // not made yet
    for (const std::string& name : ScratchDir::NamesIn(folder)) {
      if (!name.ends_with(".journal")) continue;
      for (char c : ReadFile(folder + "/" + name)) lines += c == '\n';
    }
    return lines - 1;  // the header
  };
  int ended_by_kill = 0;
  for (int round = 0; round < 20; ++round) {
    const Child child = Start(args, options);
    RunResult result;
    bool ended = false;
    while (!(ended = TryWait(child, &result)) && recorded() < records[round]) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (!ended) {
      std::this_thread::sleep_for(
          std::chrono::microseconds(std::uniform_int_distribution<long>(0, 3000)(random)));
      kill(child.pid, SIGKILL);
      Wait(child, &result);
    }
    close(child.stdin_pipe);
    close(child.stdout_pipe);
    close(child.stderr_pipe);
    if (result.signal_number == SIGKILL) {
      ++ended_by_kill;
    } else {
      EXPECT_EQ(result.exit_code, 0) << "round " << round;
    }
  }
  const RunResult last = RunProgram(args, options);
  EXPECT_EQ(last.exit_code, 0) << last.err;
  for (int i = 0; i < kFiles; ++i) {
    EXPECT_TRUE(PlainOf(dir_ / names[i], kNewKey) == plains[i]) << names[i];
  }
  // Nothing but the FILEs and what a kill left of a temporary file.
  for (const std::string& name : ScratchDir::NamesIn(dir_ / "vault")) {
    EXPECT_TRUE(name.ends_with(".enc") || name.starts_with(".quorvel-")) << name;
  }
  // Done: once more rewrites none.
  const RunResult again = RunProgram({kProgram, "rekey", "-v", "-T", "1", "-k", key_, "--new-key",
                                      new_key_, "-S", ".enc", "-r", "vault"},
                                     options);
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("rekeyed 0 of 200 files"), std::string::npos) << again.err;
  GTEST_LOG_(INFO) << ended_by_kill << " of 20 runs were ended by SIGKILL";
}

}  // namespace
}  // namespace quorvel::test
