// The built quorvel program with threads, and with many files in one run.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "filecrypt/files.h"
#include "cli/command_fixture.h"
#include "support/small_tmpfs.h"
#include "cli/cli_test_support.h"

namespace quorvel::test {
namespace {

constexpr std::size_t kMiB = 1 << 20;

class QuorvelAtScale : public CommandTest {};

// Lengths at the block edges, at the 64 KiB chunks of small files, and at
// the 1 and 2 MiB chunks of large files and pipes (1 MiB up to 4 threads,
// 256 KiB a thread past that), and the hold-back of decryption.
// Files of up to 1 MiB are done on one thread, larger ones through the
// read-ahead and the write-behind: each length mod 8 on both sides of that
// edge.
const std::size_t kLengths[] = {0,
                                1,
                                7,
                                8,
                                9,
                                17,
                                65535,
                                65536,
                                65537,
                                65536 + 9,
                                kMiB - 1,
                                kMiB,
                                kMiB + 1,
                                kMiB + 2,
                                kMiB + 9,
                                2 * kMiB - 8,
                                2 * kMiB + 1,
                                3 * kMiB + 5,
                                3 * kMiB / 2 + 6,
                                3 * kMiB / 2 + 7,
                                4 * kMiB + 4,
                                5 * kMiB + 3};

// Every number of threads writes the library's bytes, both ways, for files
// and for pipes in and out.
TEST_F(QuorvelAtScale, EveryNumberOfThreadsWritesTheLibrarysBytes) {
  for (std::size_t length : kLengths) {
    std::string plain = PatternBytes(length, static_cast<unsigned>(length) + 1);
    // Read as cipher text (--lenient) it then has a trailer digit.
    if (length % 8 == 1) plain.back() = '5';
    const std::string cipher = Library(&EncryptFile, plain);
    // Decrypt of any length (--lenient) reads what the library reads.
    const std::string lenient = Library(&DecryptFile, plain);
    WriteFile(dir_ / "plain", plain);
    WriteFile(dir_ / "cipher", cipher);
    for (const char* threads : {"1", "2", "3", "8"}) {
      // Past 2 MiB the 1 MiB chunks of -T 1 to 4 are those at 1 and 2 MiB
      // again, only more of them: -T 3 (split unevenly) and -T 8 (2 MiB
      // chunks) cover them, the even splits are at the lengths below.
      if (length > 2 * kMiB + 1 && (threads[0] == '1' || threads[0] == '2')) continue;
      // Up to two blocks, -T 2 and 3 leave threads idle as -T 8 does.
      if (length <= 9 && (threads[0] == '2' || threads[0] == '3')) continue;
      SCOPED_TRACE(std::to_string(length) + " bytes, -T " + threads);
      struct Case {
        const char* mode;
        std::string source;
        const std::string* input;
        const std::string* expected;
        bool lenient;
      };
      for (const Case& c : {Case{"encrypt", dir_ / "plain", &plain, &cipher, false},
                            Case{"decrypt", dir_ / "cipher", &cipher, &plain, false},
                            Case{"decrypt", dir_ / "plain", &plain, &lenient, true}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.lenient ? " --lenient" : ""));
        std::vector<std::string> args{c.mode, "-q", "-f", "-T", threads, "-k", key_};
        if (c.lenient) args.push_back("--lenient");
        std::vector<std::string> file_args = args;
        file_args.insert(file_args.end(), {c.source, dir_ / "out"});
        const RunResult file = Quorvel(file_args);
        ASSERT_EQ(file.exit_code, 0) << file.err;
        EXPECT_TRUE(ReadFile(dir_ / "out") == *c.expected);
        RunOptions piped;
        piped.input = *c.input;
        args.insert(args.end(), {"-", "-"});
        const RunResult pipe = Quorvel(args, piped);
        ASSERT_EQ(pipe.exit_code, 0) << pipe.err;
        EXPECT_TRUE(pipe.out == *c.expected);
      }
    }
  }
}

// Many files in one run: each written beside its original (which stays),
// the same bytes as the library; back again with decrypt.
TEST_F(QuorvelAtScale, SuffixRunWritesEveryFileAndBack) {
  std::vector<std::string> files;
  std::vector<std::string> plains;
  for (std::size_t i = 0; i < 7; ++i) {
    const std::size_t length = i * 300007 % (3 * kMiB);
    plains.push_back(PatternBytes(length, 40 + static_cast<unsigned>(i)));
    files.push_back(dir_.path() + "/f" + std::to_string(i));
    WriteFile(files.back(), plains.back());
  }
  for (const char* threads : {"1", "3", "16"}) {
    SCOPED_TRACE(std::string("-T ") + threads);
    std::vector<std::string> args{"encrypt", "-v", "-k", key_, "-f", "-T", threads, "-S", ".enc"};
    args.insert(args.end(), files.begin(), files.end());
    const RunResult encrypted = Quorvel(args);
    ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
    // -v: a line for each file, then one summary line.
    const std::size_t last = encrypted.err.rfind('\n', encrypted.err.size() - 2);
    EXPECT_EQ(encrypted.err.find("quorvel: encrypted 7 files, "),
              last == std::string::npos ? 0 : last + 1)
        << encrypted.err;
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_TRUE(ReadFile(files[i] + ".enc") == Library(&EncryptFile, plains[i])) << i;
      EXPECT_TRUE(ReadFile(files[i]) == plains[i]) << "the original stays";
      std::remove(files[i].c_str());
    }
    args = {"decrypt", "-q", "-k", key_, "-T", threads, "--suffix=.enc"};
    for (const std::string& file : files) args.push_back(file + ".enc");
    const RunResult decrypted = Quorvel(args);
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    EXPECT_EQ(decrypted.err, "") << "--quiet: no summary";
    for (std::size_t i = 0; i < files.size(); ++i) {
      EXPECT_TRUE(ReadFile(files[i]) == plains[i]) << i;
      std::remove((files[i] + ".enc").c_str());
    }
  }
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// The workers of a run share the cipher work of its big files: a big file
// alone beside small ones (its worker reads and writes it, the workers
// done with theirs take pieces of its blocks), and fewer files than
// threads (each read ahead and written behind, the idle workers ciphering
// for all). Every length mod 8, both ways, the library's bytes.
TEST_F(QuorvelAtScale, IdleWorkersShareTheCipherWorkOfBigFiles) {
  std::vector<std::string> big;
  std::vector<std::string> plains;
  for (std::size_t r = 0; r < 8; ++r) {
    plains.push_back(PatternBytes(2 * kMiB + 8 + r, 60 + static_cast<unsigned>(r)));
    big.push_back(dir_ / ("big" + std::to_string(r)));
    WriteFile(big.back(), plains.back());
  }
  WriteFile(dir_ / "tiny1", PatternBytes(100, 1));
  WriteFile(dir_ / "tiny2", PatternBytes(9, 2));
  struct Run {
    const char* threads;
    std::vector<std::string> files;
  };
  std::vector<Run> runs;
  // The split of a run of blocks among the workers does not depend on the
  // length mod 8 (the last block is the stream's): two lengths alone.
  for (const std::string& file : {big[1], big[6]}) {
    runs.push_back({"3", {dir_ / "tiny1", dir_ / "tiny2", file}});
  }
  runs.push_back({"16", big});
  for (const Run& run : runs) {
    SCOPED_TRACE("-T " + std::string(run.threads) + ", " + run.files.back());
    std::vector<std::string> args{"encrypt", "-q",        "-f", "-k",  key_,
                                  "-T",      run.threads, "-S", ".enc"};
    args.insert(args.end(), run.files.begin(), run.files.end());
    const RunResult encrypted = Quorvel(args);
    ASSERT_EQ(encrypted.exit_code, 0) << encrypted.err;
    std::vector<std::string> plain_of;
    args = {"decrypt", "-q", "-k", key_, "-T", run.threads, "-S", ".enc"};
    for (const std::string& file : run.files) {
      plain_of.push_back(ReadFile(file));
      EXPECT_TRUE(ReadFile(file + ".enc") == Library(&EncryptFile, plain_of.back())) << file;
      args.push_back(file + ".enc");
      std::remove(file.c_str());  // decrypt writes it again
    }
    const RunResult decrypted = Quorvel(args);
    ASSERT_EQ(decrypted.exit_code, 0) << decrypted.err;
    for (std::size_t i = 0; i < run.files.size(); ++i) {
      EXPECT_TRUE(ReadFile(run.files[i]) == plain_of[i]) << run.files[i];
    }
  }
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// A FILE that fails is named and the others go on; exit status 1.
TEST_F(QuorvelAtScale, FailedFilesAreNamedAndTheOthersGoOn) {
  WriteFile(dir_ / "a", PatternBytes(100000, 1));
  WriteFile(dir_ / "c", PatternBytes(200000, 2));
  WriteFile(dir_ / "d", PatternBytes(3000, 3));
  WriteFile(dir_ / "d.enc", "old d.enc");
  ASSERT_EQ(mkdir((dir_ / "e").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  const RunResult result =
      Quorvel({"encrypt", "-v", "-k", key_, "-S", ".enc", dir_ / "a", dir_ / "missing", dir_ / "c",
               dir_ / "d", dir_ / "e", dir_ / "fifo"});
  EXPECT_EQ(result.exit_code, 1);
  for (const std::string& part :
       {"quorvel: cannot open '" + (dir_ / "missing") + "': No such file or directory\n",
        "quorvel: '" + (dir_ / "d.enc") + "' already exists; use --force to replace it\n",
        "quorvel: cannot read '" + (dir_ / "e") + "': Is a directory\n",
        "quorvel: cannot read '" + (dir_ / "fifo") + "': not a regular file\n",
        std::string("quorvel: encrypted 2 of 6 files, ")}) {
    EXPECT_NE(result.err.find(part), std::string::npos) << part << " in\n" << result.err;
  }
  EXPECT_NE(result.err.find("; 4 failed\n"), std::string::npos) << result.err;
  EXPECT_TRUE(ReadFile(dir_ / "a.enc") == Library(&EncryptFile, ReadFile(dir_ / "a")));
  EXPECT_TRUE(ReadFile(dir_ / "c.enc") == Library(&EncryptFile, ReadFile(dir_ / "c")));
  EXPECT_EQ(ReadFile(dir_ / "d.enc"), "old d.enc");
  EXPECT_FALSE(FileExists(dir_ / "missing.enc"));
  EXPECT_FALSE(FileExists(dir_ / "e.enc"));
  EXPECT_FALSE(FileExists(dir_ / "fifo.enc"));
  EXPECT_TRUE(Temporaries(dir_.path()).empty());
}

// decrypt -S takes only names that end in the suffix, and more than it;
// an existing output is replaced only with --force.
TEST_F(QuorvelAtScale, DecryptTakesOnlyNamesWithTheSuffix) {
  const std::string plain = PatternBytes(5000, 7);
  const std::string cipher = Library(&EncryptFile, plain);
  for (const char* name : {"good.enc", "plain.txt", ".enc", "x.enc.bak", "kept.enc"}) {
    WriteFile(dir_ / name, cipher);
  }
  WriteFile(dir_ / "kept", "old kept");
  const std::vector<std::string> operands{dir_ / "good.enc", dir_ / "plain.txt", dir_ / ".enc",
                                          dir_ / "x.enc.bak", dir_ / "kept.enc"};
  std::vector<std::string> args{"decrypt", "-q", "-k", key_, "-S", ".enc"};
  args.insert(args.end(), operands.begin(), operands.end());
  const RunResult result = Quorvel(args);
  EXPECT_EQ(result.exit_code, 1);
  for (const std::string& part :
       {"cannot decrypt '" + (dir_ / "plain.txt") + "': its name does not end in '.enc'",
        "cannot decrypt '" + (dir_ / ".enc") + "': its name is only the suffix '.enc'",
        "cannot decrypt '" + (dir_ / "x.enc.bak") + "': its name does not end in '.enc'",
        "'" + (dir_ / "kept") + "' already exists; use --force to replace it"}) {
    EXPECT_NE(result.err.find(part), std::string::npos) << part << " in\n" << result.err;
  }
  EXPECT_TRUE(ReadFile(dir_ / "good") == plain);
  EXPECT_EQ(ReadFile(dir_ / "kept"), "old kept");
  EXPECT_EQ(dir_.Names(), (std::vector<std::string>{".enc", "good", "good.enc", "kept", "kept.enc",
                                                    "plain.txt", "test.key", "x.enc.bak"}));
  args = {"decrypt", "-q", "-f", "-k", key_, "-S", ".enc", dir_ / "kept.enc"};
  ASSERT_EQ(Quorvel(args).exit_code, 0);
  EXPECT_TRUE(ReadFile(dir_ / "kept") == plain);
}

// A signal during a threaded run from a pipe ends it by that signal, with
// no temporary file and the old destination as it was.
TEST_F(QuorvelAtScale, SignalDuringAThreadedRunLeavesNoTemporaryFile) {
  // Some chunks' worth, then the source stays open and silent.
  const std::string part = PatternBytes(3 * kMiB, 9);
  for (const char* threads : {"1", "4"}) {
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(std::string("-T ") + threads + ", " + strsignal(signal_number));
      WriteFile(dir_ / "out", "old destination");
      RunOptions options;
      options.unset_env = {"QUORVEL_KEY_FILE"};
      const Child child = Start(
          {kProgram, "encrypt", "-q", "-f", "-T", threads, "-k", key_, "-", dir_ / "out"}, options);
      close(child.stdout_pipe);
      std::thread feeder([&] {
        std::size_t done = 0;
        while (done < part.size()) {
          const ssize_t wrote = write(child.stdin_pipe, part.data() + done, part.size() - done);
          if (wrote <= 0) break;
          done += static_cast<std::size_t>(wrote);
        }
      });
      bool appeared = false;
      for (int i = 0; i < 1000 && !appeared; ++i) {
        appeared = !Temporaries(dir_.path()).empty();
        if (!appeared) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(appeared) << "no temporary file appeared";
      feeder.join();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the chunks are in work
      const RunResult result = Interrupt(child, signal_number, child.stdin_pipe);
      close(child.stderr_pipe);
      EXPECT_EQ(result.signal_number, signal_number);
      EXPECT_EQ(dir_.Names(), (std::vector<std::string>{"out", "test.key"}));
      EXPECT_EQ(ReadFile(dir_ / "out"), "old destination");
    }
  }
}

// The destination's file system fills up in the middle of a threaded run:
// one message, no temporary file, the old destination intact; with -S the
// other files are still written. (Root only: the test mounts a tmpfs.)
class QuorvelOnAFullDisk : public QuorvelAtScale {
 protected:
  void SetUp() override {
    QuorvelAtScale::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "not root: cannot mount a small tmpfs; not tested";
    const std::string why = tmpfs_.Mount(dir_ / "small", "size=2m");
    if (!why.empty()) GTEST_SKIP() << "cannot mount a small tmpfs (" << why << "); not tested";
    small_ = dir_ / "small";
  }
  SmallTmpfs tmpfs_;
  std::string small_;
};

TEST_F(QuorvelOnAFullDisk, FailureMidFileLeavesNoTemporaryFileAndTheOldDestination) {
  // 8k + 1: decrypt takes it too, told not to check the key (none fits).
  WriteFile(dir_ / "big", PatternBytes(6 * kMiB + 1, 10));
  for (const char* mode : {"encrypt", "decrypt"}) {
    const char* check = std::string(mode) == "decrypt" ? "--no-key-check" : "-q";
    for (const char* threads : {"1", "3", "8"}) {
      SCOPED_TRACE(std::string(mode) + " -T " + threads);
      WriteFile(small_ + "/out", "old destination");
      const RunResult result =
          Quorvel({mode, check, "-f", "-T", threads, "-k", key_, dir_ / "big", small_ + "/out"});
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(result.err,
                "quorvel: cannot write '" + small_ + "/out': No space left on device\n");
      EXPECT_EQ(ScratchDir::NamesIn(small_), std::vector<std::string>{"out"});
      EXPECT_EQ(ReadFile(small_ + "/out"), "old destination");
    }
  }
  // Many files: the one that does not fit fails, the small ones land. One
  // file at a time (-T 1): side by side, the big one may fill the disk
  // before a small one is written, and a loaded machine makes that happen
  // (the valgrind build once saw "two" fail too).
  WriteFile(small_ + "/one", PatternBytes(1000, 11));
  WriteFile(small_ + "/two", PatternBytes(2000, 12));
  ASSERT_EQ(symlink((dir_ / "big").c_str(), (small_ + "/big").c_str()), 0);
  const RunResult result = Quorvel({"encrypt", "-q", "-T", "1", "-k", key_, "-S", ".enc",
                                    small_ + "/one", small_ + "/big", small_ + "/two"});
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(result.err,
            "quorvel: cannot write '" + small_ + "/big.enc': No space left on device\n");
  EXPECT_TRUE(ReadFile(small_ + "/one.enc") == Library(&EncryptFile, ReadFile(small_ + "/one")));
  EXPECT_TRUE(ReadFile(small_ + "/two.enc") == Library(&EncryptFile, ReadFile(small_ + "/two")));
  EXPECT_FALSE(FileExists(small_ + "/big.enc"));
  EXPECT_TRUE(Temporaries(small_).empty());
}

}  // namespace
}  // namespace quorvel::test
