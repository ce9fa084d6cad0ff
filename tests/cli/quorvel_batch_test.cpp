// The built quorvel program on batch jobs: trees of files through -r and -o,
// the skip of already-suffixed FILEs, --rm, --files-from, messages in the
// order of the FILEs, and rekey (also under a signal and on a full disk).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "cli/cli_test_support.h"
#include "cli/command_fixture.h"

namespace quorvel::test {
namespace {

const std::string kUnshare = "/usr/bin/unshare";
constexpr const char* kNewKeyHex = "00112233445566778899aabbccddeeff";

// "f" and the number: the FILE names of several tests.
std::string Numbered(int i) {
  std::string name = "f";
  name.append(std::to_string(i));
  return name;
}

class QuorvelBatch : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    WriteFile(new_key_, std::string(kNewKeyHex) + "\n");
    chmod(new_key_.c_str(), 0600);
  }

  // Runs the command in the scratch folder (relative FILEs stay relative).
  RunResult Quorvel(const std::vector<std::string>& args, RunOptions options = {}) {
    if (options.directory.empty()) options.directory = dir_.path();
    return CommandTest::Quorvel(args, options);
  }

  // The bytes `plain` encrypts to under the key file `key`.
  std::string CipherOf(const std::string& plain, const std::string& key) {
    WriteFile(dir_ / "cipher.in", plain);
    const RunResult result = Quorvel({"encrypt", "-q", "-k", key, "cipher.in", "cipher.out"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    const std::string cipher = ReadFile(dir_ / "cipher.out");
    std::remove((dir_ / "cipher.in").c_str());
    std::remove((dir_ / "cipher.out").c_str());
    return cipher;
  }

  // The regular files below `folder`, as paths relative to it, sorted,
  // with their contents.
  static std::vector<std::pair<std::string, std::string>> Tree(const std::string& folder,
                                                               const std::string& prefix = "") {
    std::vector<std::pair<std::string, std::string>> files;
    for (const std::string& name : ScratchDir::NamesIn(folder)) {
      struct stat status;
      const std::string path = folder + "/" + name;
      if (lstat(path.c_str(), &status) != 0) continue;
      if (S_ISDIR(status.st_mode)) {
        for (auto& entry : Tree(path, prefix + name + "/")) files.push_back(std::move(entry));
      } else if (S_ISREG(status.st_mode)) {
        files.emplace_back(prefix + name, ReadFile(path));
      }
    }
    return files;
  }

  static std::vector<std::string> Names(
      const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<std::string> names;
    for (const auto& file : files) names.push_back(file.first);
    return names;
  }

  const std::string new_key_ = dir_ / "new.key";
};

// A tree with nested folders, an empty file, names with a space and a line
// feed, a file of several chunks, a symbolic link and a FIFO.
void MakeTree(const ScratchDir& dir) {
  for (const char* folder : {"tree", "tree/sub", "tree/sub/deep", "tree/empty-folder"}) {
    ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0) << folder;
  }
  WriteFile(dir / "tree/a.txt", "first file\n");
  WriteFile(dir / "tree/empty", "");
  WriteFile(dir / "tree/sub/with space", PatternBytes(70000, 2));
  WriteFile(dir / "tree/sub/line\nfeed", "x");
  WriteFile(dir / "tree/sub/deep/big.bin", PatternBytes(3 * (1 << 20) + 5, 3));
  ASSERT_EQ(symlink("a.txt", (dir / "tree/link").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "tree/sub/fifo").c_str(), 0600), 0);
}

TEST_F(QuorvelBatch, TreeRoundTripsThroughRecursiveAndOutputFolder) {
  MakeTree(dir_);
  const auto original = Tree(dir_ / "tree");
  const RunResult encrypted =
      Quorvel({"encrypt", "-k", key_, "-S", ".enc", "-r", "-v", "-o", "enc", "tree"});
  EXPECT_EQ(encrypted.exit_code, 0) << encrypted.err;
  // The link is said with -v, the FIFO always; both in name order.
  const std::size_t link = encrypted.err.find("'tree/link' is a symbolic link: not followed");
  const std::size_t fifo = encrypted.err.find("warning: 'tree/sub/fifo' is not a regular file");
  const std::size_t deep =
      encrypted.err.find("'tree/sub/deep/big.bin' -> 'enc/tree/sub/deep/big.bin.enc'");
  EXPECT_NE(link, std::string::npos) << encrypted.err;
  EXPECT_NE(fifo, std::string::npos) << encrypted.err;
  EXPECT_NE(deep, std::string::npos) << encrypted.err;
  EXPECT_LT(link, deep);
  EXPECT_LT(deep, fifo);
  EXPECT_NE(encrypted.err.find("encrypted 5 of 6 files"), std::string::npos) << encrypted.err;
  // The originals stay; every output is under enc/, with the suffix.
  EXPECT_EQ(Tree(dir_ / "tree"), original);
  const auto cipher = Tree(dir_ / "enc");
  ASSERT_EQ(cipher.size(), 5u);
  for (const auto& [name, bytes] : cipher) {
    EXPECT_TRUE(name.starts_with("tree/") && name.ends_with(".enc")) << name;
    EXPECT_EQ(bytes.size() % 8, 1u) << name;
  }

  const RunResult decrypted =
      Quorvel({"decrypt", "-q", "-k", key_, "-S", ".enc", "-r", "-o", "dec", "enc"});
  EXPECT_EQ(decrypted.exit_code, 0) << decrypted.err;
  EXPECT_EQ(decrypted.err, "");
  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [name, bytes] : original) expected.emplace_back("enc/tree/" + name, bytes);
  const auto back = Tree(dir_ / "dec");
  ASSERT_EQ(Names(back), Names(expected));
  EXPECT_TRUE(back == expected) << "the bytes differ";
}

TEST_F(QuorvelBatch, EncryptLeavesFilesThatAlreadyEndInTheSuffixAlone) {
  WriteFile(dir_ / "a.txt", "a");
  WriteFile(dir_ / "b.txt", "b");
  ASSERT_EQ(Quorvel({"encrypt", "-q", "-k", key_, "-S", ".enc", "a.txt", "b.txt"}).exit_code, 0);
  // Run again over what is there, as "sfx/*" would: the outputs are
  // skipped (a.txt, whose output is one of the FILEs, is left out: the
  // hostile tests refuse that).
  WriteFile(dir_ / "c.txt", "c");
  const RunResult again =
      Quorvel({"encrypt", "-v", "-k", key_, "-S", ".enc", "a.txt.enc", "b.txt.enc", "c.txt"});
  EXPECT_EQ(again.exit_code, 0) << again.err;
  EXPECT_NE(again.err.find("quorvel: warning: 'a.txt.enc' already ends in '.enc': left alone\n"
                           "quorvel: warning: 'b.txt.enc' already ends in '.enc': left alone\n"),
            std::string::npos)
      << again.err;
  EXPECT_NE(again.err.find("encrypted 1 of 3 files"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("; 2 skipped"), std::string::npos) << again.err;
  EXPECT_FALSE(FileExists(dir_ / "a.txt.enc.enc"));
  EXPECT_FALSE(FileExists(dir_ / "b.txt.enc.enc"));
}

// What -o refuses, each for its FILE alone: the others are written. An
// absolute FILE is written below the folder at its path less the leading
// '/', as tar does.
TEST_F(QuorvelBatch, OutputFolderRefusesPathsOutsideItAndTwoFilesOnOneName) {
  ASSERT_EQ(mkdir((dir_ / "in").c_str(), 0755), 0);
  WriteFile(dir_ / "in/a", "a");
  WriteFile(dir_ / "b", "b");
  const RunResult result = Quorvel(
      {"encrypt", "-k", key_, "-S", ".e", "-o", "out", dir_ / "b", "in/../b", "in/a", "in/a", "b"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "quorvel: warning: removing the leading '/' from names under the output folder\n"
            "quorvel: cannot write 'in/../b' under the output folder 'out': its path is "
            "outside it ('..')\n"
            "quorvel: cannot write 'out/in/a.e' for 'in/a': an earlier FILE of this run "
            "writes it\n");
  EXPECT_EQ(Tree(dir_ / "out").size(), 3u);
  EXPECT_TRUE(FileExists(dir_ / "out/in/a.e"));
  EXPECT_TRUE(FileExists(dir_ / "out/b.e"));
  EXPECT_TRUE(FileExists(dir_ / ("out" + dir_ / "b.e")));
}

// --rm under failures mid-run removes exactly the originals whose outputs
// were committed; never the key file.
TEST_F(QuorvelBatch, RemoveTakesOnlyCommittedOriginals) {
  const std::string cipher = CipherOf("secret", key_);
  WriteFile(dir_ / "1.enc", cipher);
  WriteFile(dir_ / "2.enc", "not a cipher file");  // the wrong length
  WriteFile(dir_ / "3.enc", cipher);
  WriteFile(dir_ / "4", "existing");  // its output exists: no --force
  WriteFile(dir_ / "4.enc", cipher);
  WriteFile(dir_ / "5.enc", cipher);
  const RunResult result = Quorvel({"decrypt", "-q", "--rm", "-k", key_, "-S", ".enc", "1.enc",
                                    "2.enc", "3.enc", "4.enc", "5.enc"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"1", "2.enc", "3", "4", "4.enc", "5", "new.key",
                                                    "test.key"}));
  EXPECT_EQ(ReadFile(dir_ / "4"), "existing");
  for (const char* name : {"1", "3", "5"}) EXPECT_EQ(ReadFile(dir_ / name), "secret");

  // The key file given as a FILE is encrypted, but stays.
  const RunResult key_too = Quorvel({"encrypt", "-q", "--rm", "-k", key_, "-S", ".enc", key_});
  EXPECT_EQ(key_too.exit_code, 1);
  EXPECT_NE(key_too.err.find("it is the key file"), std::string::npos) << key_too.err;
  EXPECT_TRUE(FileExists(key_));

  // The form SOURCE DESTINATION removes SOURCE once DESTINATION is in place.
  WriteFile(dir_ / "single", "single");
  EXPECT_EQ(Quorvel({"encrypt", "--rm", "-k", key_, "single", "single.q"}).exit_code, 0);
  EXPECT_FALSE(FileExists(dir_ / "single"));
  EXPECT_EQ(ReadFile(dir_ / "single.q"), CipherOf("single", key_));
}

// Failures of small files mixed with files of very different sizes come out
// in the order of the FILEs, run after run.
TEST_F(QuorvelBatch, MessagesComeInTheOrderOfTheFiles) {
  std::vector<std::string> args{"encrypt", "-v", "-T", "4", "-k", key_, "-S", ".enc"};
  std::string expected;
  for (int i = 0; i < 12; ++i) {
    const std::string name = Numbered(i);
    if (i % 3 == 1) {
      expected += "quorvel: cannot open '" + name + "'";  // missing
    } else {
      const std::size_t size = i % 3 == 0 ? (4u << 20) + 3 : 10;
      WriteFile(dir_ / name, PatternBytes(size, static_cast<unsigned>(i)));
      expected += "quorvel: '" + name + "' -> '" + name + ".enc'";
    }
    args.push_back(name);
  }
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    const RunResult result = Quorvel(args);
    EXPECT_EQ(result.exit_code, 1);
    // Each line's start, in order.
    std::string starts;
    std::size_t at = 0;
    for (std::size_t end; (end = result.err.find('\n', at)) != std::string::npos; at = end + 1) {
      const std::string line = result.err.substr(at, end - at);
      if (line.find(" -> ") != std::string::npos) {
        starts += line.substr(0, line.find(':', 9));
      } else if (line.starts_with("quorvel: cannot open")) {
        starts += line.substr(0, line.find('\'', 22) + 1);
      }
    }
    EXPECT_EQ(starts, expected) << result.err;
    for (int i = 0; i < 12; i += 3) std::remove((dir_ / (Numbered(i) + ".enc")).c_str());
    for (int i = 2; i < 12; i += 3) std::remove((dir_ / (Numbered(i) + ".enc")).c_str());
  }
}

// A NUL-separated list on standard input takes any name; a list in a file,
// one name a line.
TEST_F(QuorvelBatch, FilesFromAListOfNames) {
  const std::vector<std::string> names{"with space", "line\nfeed", "-dash", "tab\there"};
  std::string list;
  for (const std::string& name : names) {
    WriteFile(dir_ / name, "content of " + name);
    list += name + '\0';
  }
  RunOptions options;
  options.input = list;
  const RunResult result =
      Quorvel({"encrypt", "-q", "-k", key_, "-S", ".enc", "-0", "--files-from", "-"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  for (const std::string& name : names) {
    EXPECT_EQ(ReadFile(dir_ / (name + ".enc")), CipherOf("content of " + name, key_)) << name;
  }

  WriteFile(dir_ / "list", "with space.enc\n\n-dash.enc\n");
  const RunResult lines =
      Quorvel({"decrypt", "-q", "-f", "-k", key_, "-S", ".enc", "--files-from=list", "-o", "back"});
  EXPECT_EQ(lines.exit_code, 0) << lines.err;
  EXPECT_EQ(Tree(dir_ / "back"),
            (std::vector<std::pair<std::string, std::string>>{
                {"-dash", "content of -dash"}, {"with space", "content of with space"}}));

  const RunResult missing = Quorvel({"encrypt", "-k", key_, "-S", ".e", "--files-from", "nolist"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("cannot open the list 'nolist'"), std::string::npos) << missing.err;
}

TEST_F(QuorvelBatch, RekeyReplacesEachFileInPlaceKeepingItsMode) {
  ASSERT_EQ(mkdir((dir_ / "tree").c_str(), 0755), 0);
  const std::string plain_a = PatternBytes(2 * (1 << 20) + 3, 7);
  WriteFile(dir_ / "tree/a.enc", CipherOf(plain_a, key_));
  WriteFile(dir_ / "tree/b.enc", CipherOf("b", key_));
  WriteFile(dir_ / "tree/bad.enc", "twelve bytes");
  chmod((dir_ / "tree/a.enc").c_str(), 0640);
  const RunResult result =
      Quorvel({"rekey", "-v", "-k", key_, "--new-key", new_key_, "-S", ".enc", "-r", "tree"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.err.find("'tree/a.enc' rekeyed"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("quorvel: cannot rekey 'tree/bad.enc': it is not an encrypted file "
                            "(12 bytes long; every encrypted file is 8k + 1 bytes)\n"),
            std::string::npos)
      << result.err;
  EXPECT_EQ(ReadFile(dir_ / "tree/a.enc"), CipherOf(plain_a, new_key_));
  EXPECT_EQ(ReadFile(dir_ / "tree/b.enc"), CipherOf("b", new_key_));
  EXPECT_EQ(ReadFile(dir_ / "tree/bad.enc"), "twelve bytes");
  struct stat status;
  ASSERT_EQ(stat((dir_ / "tree/a.enc").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
  EXPECT_EQ(ScratchDir::NamesIn(dir_ / "tree"),
            (std::vector<std::string>{"a.enc", "b.enc", "bad.enc"}));

  // The key files are never rekeyed.
  const RunResult keys = Quorvel({"rekey", "-k", key_, "--new-key", new_key_, key_});
  EXPECT_EQ(keys.exit_code, 1);
  EXPECT_EQ(ReadFile(key_), std::string(kKeyHex) + "\n");
}

// A signal in the middle of a rekey: every FILE is either its old bytes or
// its new ones, no temporary file stays and no plain text was written.
TEST_F(QuorvelBatch, RekeyUnderASignalLeavesEachFileOldOrNew) {
  std::vector<std::string> args{kProgram, "rekey", "-q",        "-T",    "1",
                                "-k",     key_,    "--new-key", new_key_};
  std::vector<std::string> olds, news;
  // Each FILE starts with 64 KiB of its own, then the same rest made of
  // one pattern of an odd length over and over: no two blocks or chunks of
  // a FILE are alike, at the cost of one short pattern. 16 MiB + 1 in all,
  // or 4 MiB + 1 in a sanitizer build or under valgrind, where the test's
  // own handling of the bytes (and a sanitizer's command) is slow enough
  // that the run is still at work when the signal comes, and the full
  // size made a round last a minute under load.
  constexpr std::size_t kOwn = 65536;
  const std::size_t kRest = (kSanitized || UnderValgrind() ? 4 : 16) * (1 << 20) + 1 - kOwn;
  const std::string period = PatternBytes(1000003, 19);
  std::string rest;
  rest.reserve(kRest);
  while (rest.size() < kRest) rest.append(period, 0, std::min(period.size(), kRest - rest.size()));
  for (int i = 0; i < 4; ++i) {
    const std::string plain = PatternBytes(kOwn, static_cast<unsigned>(i + 20)) + rest;
    olds.push_back(CipherOf(plain, key_));
    news.push_back(CipherOf(plain, new_key_));
    const std::string name = dir_ / (Numbered(i) + ".enc");
    WriteFile(name, olds.back());
    args.push_back(name);
  }
  RunOptions options;
  options.unset_env.push_back("QUORVEL_KEY_FILE");
  const Child child = Start(args, options);
  // Once a temporary file is there, the work is under way.
  for (int wait = 0; wait < 2000; ++wait) {
    bool found = false;
    for (const std::string& name : dir_.Names()) found = found || name.starts_with(".quorvel-");
    if (found) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  RunResult result;
  ASSERT_TRUE(SignalAndWait(child, SIGTERM, &result));
  close(child.stdin_pipe);
  close(child.stdout_pipe);
  close(child.stderr_pipe);
  // Ended by the signal, or done before it came: either way no file is torn.
  EXPECT_TRUE(result.signal_number == SIGTERM || result.exit_code == 0);
  for (int i = 0; i < 4; ++i) {
    const std::string bytes = ReadFile(dir_ / (Numbered(i) + ".enc"));
    EXPECT_TRUE(bytes == olds[static_cast<std::size_t>(i)] ||
                bytes == news[static_cast<std::size_t>(i)])
        << i;
  }
  for (const std::string& name : dir_.Names()) EXPECT_FALSE(name.starts_with(".quorvel-")) << name;
}

// A full disk in the middle of a rekey leaves that FILE as it was. The
// small file system is mounted in a private mount namespace (root only).
TEST_F(QuorvelBatch, RekeyOnAFullDiskLeavesTheFileAsItWas) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small tmpfs; not tested";
  const RunResult probe = RunProgram({kUnshare, "-m", "true"});
  if (probe.exit_code != 0) GTEST_SKIP() << "unshare -m is not permitted here: " << probe.err;
  const std::string plain = PatternBytes((1 << 20) + 3, 30);
  const std::string old_cipher = CipherOf(plain, key_);
  WriteFile(dir_ / "small.enc", CipherOf("small", key_));
  WriteFile(dir_ / "big.enc", old_cipher);
  ASSERT_EQ(mkdir((dir_ / "disk").c_str(), 0755), 0);
  // A 1.5 MiB disk holds the file once, not twice; the small file fits.
  const std::string script =
      "mount -t tmpfs -o size=1536k tmpfs disk && cp small.enc big.enc disk/ && "
      "\"$0\" rekey -q -k test.key --new-key new.key disk/small.enc disk/big.enc; "
      "status=$?; cp disk/small.enc disk/big.enc . && ls -A disk; exit $status";
  RunOptions options;
  options.directory = dir_.path();
  options.unset_env.push_back("QUORVEL_KEY_FILE");
  const RunResult result = RunProgram({kUnshare, "-m", "/bin/sh", "-c", script, kProgram}, options);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_NE(result.err.find("No space left on device"), std::string::npos) << result.err;
  EXPECT_EQ(result.out, "big.enc\nsmall.enc\n");  // no temporary file
  EXPECT_EQ(ReadFile(dir_ / "big.enc"), old_cipher);
  EXPECT_EQ(ReadFile(dir_ / "small.enc"), CipherOf("small", new_key_));
}

// The key file given as the list of names (by its name, or as standard
// input) is refused before any of it is read, and no message shows its
// digits: a line of the list would be taken for a name.
TEST_F(QuorvelBatch, KeyFileAsTheListIsRefusedWithoutItsDigits) {
  struct Case {
    std::vector<std::string> args;
    bool key_on_stdin;
  };
  const std::vector<Case> cases{
      {{"encrypt", "-k", key_, "-S", ".enc", "--files-from", key_}, false},
      {{"decrypt", "-k", key_, "-S", ".enc", "--files-from", key_}, false},
      {{"encrypt", "-k", key_, "-S", ".enc", "--files-from", "-"}, true},
      {{"rekey", "-k", key_, "--new-key", new_key_, "--files-from", new_key_}, false},
      {{"rekey", "-k", key_, "--new-key", new_key_, "--files-from", "-"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    RunOptions options;
    int fd = -1;
    if (c.key_on_stdin) {
      fd = open(new_key_.c_str(), O_RDONLY | O_CLOEXEC);
      if (c.args[0] != "rekey") fd = open(key_.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      options.stdin_fd = fd;
    }
    const RunResult result = Quorvel(c.args, options);
    if (fd >= 0) close(fd);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_TRUE(result.err.starts_with("quorvel: cannot read the list ")) << result.err;
    EXPECT_TRUE(result.err.ends_with("key file\n")) << result.err;
    for (const char* hex : {kKeyHex, kNewKeyHex}) {
      EXPECT_EQ(result.err.find(std::string(hex).substr(0, 6)), std::string::npos) << result.err;
    }
  }
  EXPECT_EQ(ReadFile(key_), std::string(kKeyHex) + "\n");
}

// A list that is no regular file (a pipe by a name: /dev/stdin, <(...), a
// FIFO) is read once, as "-" is: reading it a second time to count would
// find it empty.
TEST_F(QuorvelBatch, ListThatIsNoRegularFileIsReadOnce) {
  WriteFile(dir_ / "a", "a");
  WriteFile(dir_ / "b", "b");
  RunOptions options;
  options.input = "a\nb\n";
  const RunResult result =
      Quorvel({"encrypt", "-v", "-k", key_, "-S", ".enc", "--files-from", "/dev/stdin"}, options);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ReadFile(dir_ / "a.enc"), CipherOf("a", key_));
  EXPECT_EQ(ReadFile(dir_ / "b.enc"), CipherOf("b", key_));
  EXPECT_NE(result.err.find("encrypted 2 files"), std::string::npos) << result.err;

  // A FIFO by its name: its writer writes the list once and goes. Read a
  // second time, the run would wait for a writer that never comes: after
  // two minutes the test says so instead of waiting with it.
  WriteFile(dir_ / "c", "c");
  ASSERT_EQ(mkfifo((dir_ / "list").c_str(), 0600), 0);
  std::vector<std::string> argv{kProgram, "encrypt", "-q",           "-k",         key_,
                                "-S",     ".enc",    "--files-from", dir_ / "list"};
  RunOptions fifo_options;
  fifo_options.unset_env.push_back("QUORVEL_KEY_FILE");
  fifo_options.directory = dir_.path();
  const Child child = Start(argv, fifo_options);
  std::thread writer([&] {
    const int fd = open((dir_ / "list").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::string names = "c\n";
    EXPECT_EQ(write(fd, names.data(), names.size()), static_cast<ssize_t>(names.size()));
    close(fd);
  });
  writer.join();
  close(child.stdin_pipe);
  RunResult fifo;
  bool ended = false;
  for (int wait = 0; wait < 1200 && !(ended = TryWait(child, &fifo)); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!ended) {
    ADD_FAILURE() << "the run still waits on its list after two minutes";
    SignalAndWait(child, SIGKILL, &fifo);
  }
  close(child.stdout_pipe);
  close(child.stderr_pipe);
  EXPECT_EQ(fifo.exit_code, 0);
  EXPECT_EQ(ReadFile(dir_ / "c.enc"), CipherOf("c", key_));
}

// With a list read as the work goes, a FILE's output is never a FILE read
// before it, and a FILE is never an output this run wrote: either way,
// with --force too, that FILE fails and the other is kept.
TEST_F(QuorvelBatch, ListReadAsTheWorkGoesNeverReplacesOneOfItsFiles) {
  const std::string once = CipherOf("plain", key_);
  const std::string twice = CipherOf(once, key_);
  // The output of the first (x.enc) is the second FILE.
  WriteFile(dir_ / "x.enc.enc", twice);
  WriteFile(dir_ / "x.enc", "not this one's cipher");
  RunOptions later;
  later.input = "x.enc.enc\nx.enc\n";
  const RunResult result =
      Quorvel({"decrypt", "-f", "-T", "1", "-k", key_, "-S", ".enc", "--files-from", "-"}, later);
  EXPECT_EQ(result.exit_code, 1) << result.err;
  EXPECT_FALSE(FileExists(dir_ / "x")) << "an output of this run was decrypted again";
  EXPECT_NE(result.err.find("'x.enc'"), std::string::npos) << result.err;

  // The output of the second (y.enc) is the first FILE.
  WriteFile(dir_ / "y.enc", once);
  WriteFile(dir_ / "y.enc.enc", twice);
  RunOptions earlier;
  earlier.input = "y.enc\ny.enc.enc\n";
  const RunResult reverse =
      Quorvel({"decrypt", "-f", "-T", "1", "-k", key_, "-S", ".enc", "--files-from", "-"}, earlier);
  EXPECT_EQ(reverse.exit_code, 1) << reverse.err;
  EXPECT_EQ(ReadFile(dir_ / "y"), "plain");
  EXPECT_EQ(ReadFile(dir_ / "y.enc"), once);
  EXPECT_NE(reverse.err.find("one of the FILEs of this run"), std::string::npos) << reverse.err;
}

// A message about a name longer than a line can hold keeps its reason: the
// name is shortened inside its quotes, never cut in the middle of an
// escape.
TEST_F(QuorvelBatch, LongNameInAMessageIsShortenedAndTheReasonKept) {
  std::string name;
  while (name.size() < 9000) name += std::string(200, 'a') + "\x01/";
  name += "end";
  const RunResult result = Quorvel({"encrypt", "-k", key_, "-S", ".enc", name});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_TRUE(result.err.starts_with("quorvel: cannot open 'aaaa")) << result.err.substr(0, 80);
  EXPECT_TRUE(result.err.ends_with("end': File name too long\n"))
      << result.err.substr(result.err.size() > 80 ? result.err.size() - 80 : 0);
  EXPECT_NE(result.err.find("\u2026"), std::string::npos);
  EXPECT_LT(result.err.size(), 8192u);
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
}

// -q silences warnings as well as the summary; errors stay.
TEST_F(QuorvelBatch, QuietSilencesWarningsButNotErrors) {
  WriteFile(dir_ / "a.enc", "a");
  chmod(key_.c_str(), 0644);  // the key file's mode draws a warning
  const RunResult warned = Quorvel({"encrypt", "-q", "-k", key_, "-S", ".enc", "a.enc"});
  EXPECT_EQ(warned.exit_code, 0) << warned.err;
  EXPECT_EQ(warned.err, "");
  const RunResult failed = Quorvel({"encrypt", "-q", "-k", key_, "-S", ".enc", "a.enc", "missing"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.err, "quorvel: cannot open 'missing': No such file or directory\n");
}

// The summary line is for a person at a terminal: off one (cron, a pipe)
// a run that went well says nothing unless -v asks.
TEST_F(QuorvelBatch, SummaryOnlyOnATerminalOrWithVerbose) {
  WriteFile(dir_ / "a", "a");
  const RunResult silent = Quorvel({"encrypt", "-k", key_, "-S", ".enc", "a"});
  EXPECT_EQ(silent.exit_code, 0);
  EXPECT_EQ(silent.err, "");
  const RunResult verbose = Quorvel({"encrypt", "-v", "-f", "-k", key_, "-S", ".enc", "a"});
  EXPECT_EQ(verbose.exit_code, 0);
  EXPECT_NE(verbose.err.find("quorvel: encrypted 1 file, "), std::string::npos) << verbose.err;
}

// --skip-existing resumes an interrupted run: a FILE whose output is there
// (complete, as outputs are only ever renamed into place) is skipped and
// counted; the refusal of an output that is one of the FILEs stays.
TEST_F(QuorvelBatch, SkipExistingResumesARun) {
  WriteFile(dir_ / "a", "a");
  WriteFile(dir_ / "b", "b");
  WriteFile(dir_ / "c", "c");
  WriteFile(dir_ / "a.enc", "done before");
  const RunResult result =
      Quorvel({"encrypt", "-v", "--skip-existing", "-k", key_, "-S", ".enc", "a", "b"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(ReadFile(dir_ / "a.enc"), "done before");
  EXPECT_EQ(ReadFile(dir_ / "b.enc"), CipherOf("b", key_));
  EXPECT_NE(result.err.find("encrypted 1 of 2 files"), std::string::npos) << result.err;
  EXPECT_NE(result.err.find("; 1 existing output kept"), std::string::npos) << result.err;
  // c's output is a FILE of the run: refused, not skipped.
  WriteFile(dir_ / "c.enc", CipherOf("c", key_));
  WriteFile(dir_ / "c.enc.enc", CipherOf(CipherOf("c", key_), key_));
  const RunResult own =
      Quorvel({"decrypt", "--skip-existing", "-k", key_, "-S", ".enc", "c.enc.enc", "c.enc"});
  EXPECT_EQ(own.exit_code, 1);
  EXPECT_NE(own.err.find("refusing to overwrite 'c.enc': it is one of the FILEs of this run"),
            std::string::npos)
      << own.err;
  EXPECT_EQ(ReadFile(dir_ / "c"), "c");  // c.enc itself was decrypted
}

// A folder run counts what it does not take: links not followed and names
// passed over are in the summary line, not only with -v.
TEST_F(QuorvelBatch, FolderRunCountsLinksAndNamesPassedOver) {
  MakeTree(dir_);
  const RunResult encrypted = Quorvel({"encrypt", "-v", "-k", key_, "-S", ".enc", "-r", "tree"});
  EXPECT_EQ(encrypted.exit_code, 0) << encrypted.err;
  EXPECT_NE(encrypted.err.find("; 1 skipped; 1 link not followed"), std::string::npos)
      << encrypted.err;
  const RunResult decrypted =
      Quorvel({"decrypt", "-v", "-k", key_, "-S", ".enc", "-r", "-o", "back", "tree"});
  EXPECT_EQ(decrypted.exit_code, 0) << decrypted.err;
  EXPECT_NE(decrypted.err.find("; 1 skipped; 1 link not followed; 5 passed over"),
            std::string::npos)
      << decrypted.err;
}

// An output folder that cannot be one (a device, a file) fails the run once,
// not once for every FILE.
TEST_F(QuorvelBatch, OutputFolderThatCannotBeOneFailsTheRunOnce) {
  std::vector<std::string> args{"encrypt", "-k", key_, "-S", ".enc", "-o", "/dev/null"};
  for (int i = 0; i < 5; ++i) {
    WriteFile(dir_ / Numbered(i), "x");
    args.push_back(Numbered(i));
  }
  for (const std::string& folder : {std::string("/dev/null"), std::string("a-file")}) {
    SCOPED_TRACE(folder);
    WriteFile(dir_ / "a-file", "");
    args[6] = folder;
    const RunResult result = Quorvel(args);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("quorvel: cannot ")) << result.err;
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    EXPECT_NE(result.err.find("'" + folder + "'"), std::string::npos) << result.err;
  }
}

// Under -o an absolute FILE is written at its path less the leading '/'
// (tar's rule), said once; --strip-components=N drops the first N
// components of each path under the output folder, to place a restored
// tree without a cd.
TEST_F(QuorvelBatch, OutputFolderMirrorsAbsolutePathsAndStripsComponents) {
  ASSERT_EQ(mkdir((dir_ / "vault").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir_ / "vault/tree").c_str(), 0755), 0);
  WriteFile(dir_ / "vault/tree/a", "a");
  WriteFile(dir_ / "vault/b", "b");
  const std::string absolute = dir_ / "vault/b";
  const RunResult mirrored =
      Quorvel({"encrypt", "-k", key_, "-S", ".enc", "-o", "out", absolute, "vault/tree/a"});
  EXPECT_EQ(mirrored.exit_code, 0) << mirrored.err;
  EXPECT_EQ(ReadFile(dir_ / ("out" + absolute + ".enc")), CipherOf("b", key_));
  EXPECT_EQ(mirrored.err,
            "quorvel: warning: removing the leading '/' from names under the output folder\n");

  const RunResult stripped = Quorvel({"decrypt", "-q", "-k", key_, "-S", ".enc", "-r", "-o",
                                      "restored-r", "--strip-components=2", "out/vault"});
  EXPECT_EQ(stripped.exit_code, 0) << stripped.err;
  EXPECT_EQ(ReadFile(dir_ / "restored-r/tree/a"), "a");
  const RunResult placed = Quorvel({"decrypt", "-q", "-k", key_, "-S", ".enc", "-o", "restored",
                                    "--strip-components=2", "out/vault/tree/a.enc"});
  EXPECT_EQ(placed.exit_code, 0) << placed.err;
  EXPECT_EQ(ReadFile(dir_ / "restored/tree/a"), "a");
  const RunResult too_short = Quorvel({"decrypt", "-k", key_, "-S", ".enc", "-o", "restored",
                                       "--strip-components=9", "out/vault/tree/a.enc"});
  EXPECT_EQ(too_short.exit_code, 1);
  EXPECT_NE(too_short.err.find("'out/vault/tree/a.enc'"), std::string::npos) << too_short.err;
}

}  // namespace
}  // namespace quorvel::test
