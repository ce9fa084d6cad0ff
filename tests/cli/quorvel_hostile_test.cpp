// The built quorvel program under careless and hostile conditions: odd
// names, a shared folder with another user's files in it, tight limits.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "filecrypt/files.h"
#include "cli/command_fixture.h"
#include "cli/cli_test_support.h"

namespace quorvel::test {
namespace {

constexpr const char* kSetpriv = "/usr/bin/setpriv";
constexpr const char* kPrlimit = "/usr/bin/prlimit";

// The program line of a run as user nobody.
std::vector<std::string> AsNobody() {
  return {kSetpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
}

// A user of this test alone (no one else's processes count against its
// limit on processes, which does not bind root): a number no account has.
uid_t LoneUser() { return static_cast<uid_t>(40000 + getpid() % 20000); }
std::vector<std::string> AsLoneUser() {
  const std::string id = std::to_string(LoneUser());
  return {kSetpriv, "--reuid=" + id, "--regid=" + id, "--clear-groups"};
}

class QuorvelHostile : public CommandTest {};

// Every line of standard error starts with "quorvel: " and holds no
// control byte: a name cannot add a line or steer the terminal.
void ExpectPlainLines(const std::string& err) {
  std::size_t start = 0;
  while (start < err.size()) {
    const std::size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << err;
    const std::string line = err.substr(start, end - start);
    EXPECT_EQ(line.rfind("quorvel: ", 0), 0u) << line;
    for (char byte : line) {
      const auto u = static_cast<unsigned char>(byte);
      EXPECT_FALSE(u < 0x20 || u == 0x7f) << line;
    }
    start = end + 1;
  }
}

TEST_F(QuorvelHostile, NamesInMessagesAreQuotedOnOneLine) {
  const std::string d = dir_.path();
  const RunResult missing = Quorvel({"encrypt", "-k", key_, d + "/no\nsuch", d + "/x"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err,
            "quorvel: cannot open '" + d + "/no'$'\\n''such': No such file or directory\n");

  // A FILE of -S whose name draws a line of its own on the terminal.
  const std::string fake = d + "/\r\x1b[2Kquorvel: encrypted 2 files\x1b[A";
  WriteFile(d + "/good", "plain");
  const RunResult many = Quorvel({"encrypt", "-v", "-k", key_, "-S", ".enc", fake, d + "/good"});
  EXPECT_EQ(many.exit_code, 1);
  ExpectPlainLines(many.err);
  EXPECT_NE(many.err.find("quorvel: cannot open '" + d +
                          "/'$'\\r\\033''[2Kquorvel: encrypted 2 "
                          "files'$'\\033''[A': No such file or directory\n"),
            std::string::npos)
      << many.err;
  EXPECT_NE(many.err.find("encrypted 1 of 2 files"), std::string::npos) << many.err;

  // The key file's name, and a suffix, the same way.
  const RunResult key = Quorvel({"encrypt", "-k", d + "/k\x1b", d + "/good", d + "/out"});
  EXPECT_EQ(key.err,
            "quorvel: cannot open key file '" + d + "/k'$'\\033': No such file or directory\n");
  const RunResult suffix = Quorvel({"decrypt", "-k", key_, "-S", ".e\nnc", d + "/good"});
  ExpectPlainLines(suffix.err);
  EXPECT_NE(suffix.err.find("its name does not end in '.e'$'\\n''nc'"), std::string::npos)
      << suffix.err;
  // Plain names keep their plain quotes.
  const RunResult exists = Quorvel({"encrypt", "-k", key_, d + "/good", d + "/good"});
  EXPECT_NE(exists.err.find("'" + d + "/good' is the same file as '" + d + "/good'"),
            std::string::npos)
      << exists.err;
}

// Under umask 077 every output of a threaded run of many files has exactly
// its source's permission bits: no thread ever sees the umask or the mode
// of another's file.
TEST_F(QuorvelHostile, EveryOutputOfAThreadedRunKeepsItsSourcesMode) {
  constexpr mode_t kModes[] = {0600, 0640, 0604};
  constexpr int kFiles = 300;
  std::vector<std::string> plain, cipher;
  std::vector<std::string> contents;
  for (int i = 0; i < kFiles; ++i) {
    plain.push_back(dir_ / std::string("f").append(std::to_string(i)));
    cipher.push_back(plain.back() + ".enc");
    contents.push_back(PatternBytes(static_cast<std::size_t>(i) * 7, i + 1));
  }
  RunOptions options;
  options.umask_value = 077;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < kFiles; ++i) {
      WriteFile(plain[i], contents[i]);
      ASSERT_EQ(chmod(plain[i].c_str(), kModes[i % 3]), 0);
      std::remove(cipher[i].c_str());
    }
    for (const char* mode : {"encrypt", "decrypt"}) {
      const bool encrypting = std::string(mode) == "encrypt";
      std::vector<std::string> args{mode, "-q", "-T", "64", "-k", key_, "-S", ".enc"};
      const std::vector<std::string>& files = encrypting ? plain : cipher;
      args.insert(args.end(), files.begin(), files.end());
      const RunResult result = Quorvel(args, options);
      ASSERT_EQ(result.exit_code, 0) << result.err;
      int other_mode = 0;
      for (int i = 0; i < kFiles; ++i) {
        const std::string& output = encrypting ? cipher[i] : plain[i];
        struct stat status;
        ASSERT_EQ(stat(output.c_str(), &status), 0) << output;
        if ((status.st_mode & 0777) != kModes[i % 3]) ++other_mode;
      }
      EXPECT_EQ(other_mode, 0) << mode;
      // Decrypt makes the plain files anew.
      if (encrypting) {
        for (const std::string& file : plain) std::remove(file.c_str());
      }
    }
    for (int i = 0; i < kFiles; ++i) EXPECT_EQ(ReadFile(plain[i]), contents[i]);
  }
}

// No FILE of a run of many is another FILE's destination, under any
// spelling or link, with or without --force: its content stays as it was.
TEST_F(QuorvelHostile, AFileOfTheRunIsNeverAnotherFilesDestination) {
  const std::string d = dir_.path();
  const struct {
    const char* mode;
    std::vector<std::string> files;  // FILE operands, after "-S .enc"
    const char* link;                // made a symbolic link to `target`, if set
    const char* hard_link;           // made a hard link to `target`, if set
    const char* target;
    const char* refused;  // the destination refused
    const char* kept;     // the FILE whose content must stay
  } cases[] = {
      {"encrypt", {"a", "a.enc"}, nullptr, nullptr, nullptr, "a.enc", "a.enc"},
      {"encrypt", {"a.enc", "./a"}, nullptr, nullptr, nullptr, "./a.enc", "a.enc"},
      {"encrypt", {"a", "b"}, "a.enc", nullptr, "b", "a.enc", "b"},
      {"encrypt", {"a", "b"}, nullptr, "a.enc", "b", "a.enc", "b"},
      {"decrypt", {"x.enc.enc", "x.enc"}, nullptr, nullptr, nullptr, "x.enc", "x.enc"},
      {"decrypt", {"b.enc", "x.enc"}, "b", nullptr, "x.enc", "b", "x.enc"},
  };
  const std::string cipher = Library(&EncryptFile, "the cipher text of x");
  for (const auto& c : cases) {
    for (bool force : {false, true}) {
      SCOPED_TRACE(std::string(c.mode) + " " + c.files[0] + " " + c.files[1] +
                   (force ? " --force" : ""));
      for (const std::string& name : ScratchDir::NamesIn(d)) {
        if (name != "test.key") std::remove((dir_ / name).c_str());
      }
      WriteFile(dir_ / "a", "the plain text of a");
      WriteFile(dir_ / "b", "the plain text of b");
      WriteFile(dir_ / "a.enc", "not cipher text, but a FILE of the run");
      WriteFile(dir_ / "x.enc", cipher);
      WriteFile(dir_ / "x.enc.enc", Library(&EncryptFile, cipher));
      WriteFile(dir_ / "b.enc", Library(&EncryptFile, "b"));
      if (c.link != nullptr) {
        std::remove((dir_ / c.link).c_str());
        ASSERT_EQ(symlink(c.target, (dir_ / c.link).c_str()), 0);
      }
      if (c.hard_link != nullptr) {
        std::remove((dir_ / c.hard_link).c_str());
        ASSERT_EQ(link((dir_ / c.target).c_str(), (dir_ / c.hard_link).c_str()), 0);
      }
      const std::string kept = ReadFile(dir_ / c.kept);
      std::vector<std::string> args{c.mode, "-q", "-T", "1", "-k", key_, "-S", ".enc"};
      if (force) args.push_back("-f");
      for (const std::string& file : c.files) args.push_back(file);
      RunOptions options;
      options.directory = d;
      const RunResult result = Quorvel(args, options);
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_NE(result.err.find("quorvel: refusing to overwrite '" + std::string(c.refused) +
                                "': it is one of the FILEs of this run\n"),
                std::string::npos)
          << result.err;
      EXPECT_EQ(ReadFile(dir_ / c.kept), kept);
      EXPECT_EQ(Temporaries(d), std::vector<std::string>{});
    }
  }
}

// A regular file as standard input is read from where it stands to its
// end, as the library reads the rest of the file.
TEST_F(QuorvelHostile, StandardInputIsReadFromItsOffset) {
  const std::string plain = PatternBytes(100003, 7);
  const std::string cipher = Library(&EncryptFile, plain);
  WriteFile(dir_ / "plain", plain);
  WriteFile(dir_ / "junk+cipher", "0123456789" + cipher);
  const struct {
    const char* mode;
    const char* file;
    off_t offset;
    std::string expected;
  } cases[] = {
      {"encrypt", "plain", 10, Library(&EncryptFile, plain.substr(10))},
      {"encrypt", "plain", static_cast<off_t>(plain.size()), Library(&EncryptFile, "")},
      {"encrypt", "plain", static_cast<off_t>(plain.size()) + 5, Library(&EncryptFile, "")},
      {"decrypt", "junk+cipher", 10, plain},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " at " + std::to_string(c.offset));
    const int fd = open((dir_ / c.file).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(lseek(fd, c.offset, SEEK_SET), c.offset);
    RunOptions options;
    options.stdin_fd = fd;
    const RunResult result = Quorvel({c.mode, "-k", key_, "-", dir_ / "out", "-f"}, options);
    close(fd);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.err, "");
    EXPECT_TRUE(ReadFile(dir_ / "out") == c.expected);
  }
}

// A /sys attribute file says a page whatever it holds: the command says so
// and how to read it, and the way it says works.
TEST_F(QuorvelHostile, SysAttributeFilesAreNamedWithTheWayToReadThem) {
  const std::string attribute = "/sys/kernel/uevent_seqnum";
  struct stat status;
  if (stat(attribute.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    GTEST_SKIP() << attribute << " is not here (no /sys): not tested";
  }
  const RunResult named = Quorvel({"encrypt", "-k", key_, attribute, dir_ / "out"});
  EXPECT_EQ(named.exit_code, 1);
  EXPECT_EQ(named.err, "quorvel: cannot read '" + attribute +
                           "': it is a /sys attribute file, whose size is not its length; pipe"
                           " it through cat (cat FILE | quorvel ... - DESTINATION)\n");
  const int fd = open(attribute.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  RunOptions options;
  options.stdin_fd = fd;
  const RunResult as_input = Quorvel({"encrypt", "-k", key_, "-", dir_ / "out"}, options);
  close(fd);
  EXPECT_EQ(as_input.exit_code, 1);
  EXPECT_NE(as_input.err.find("cannot read standard input: it is a /sys attribute file"),
            std::string::npos)
      << as_input.err;
  EXPECT_FALSE(FileExists(dir_ / "out"));

  const RunResult piped =
      RunProgram({"/bin/sh", "-c", "cat \"$1\" | \"$2\" encrypt -k \"$3\" - \"$4\"", "sh",
                  attribute, kProgram, key_, dir_ / "out"});
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  // Its text, a number and a line feed, is what went in.
  const std::string text = Library(&DecryptFile, ReadFile(dir_ / "out"));
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find_first_not_of("0123456789"), text.size() - 1) << text;
}

// In a run of many files on one thread, a /sys attribute file between two
// files of another file system is still found out, though the files before
// it were looked at already.
TEST_F(QuorvelHostile, SysAttributeFileAmongOthersInOneRunIsRefused) {
  const std::string attribute = "sys/kernel/uevent_seqnum";  // from "/"
  struct stat status;
  if (stat(("/" + attribute).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    GTEST_SKIP() << "/" << attribute << " is not here (no /sys): not tested";
  }
  const std::string here = dir_.path().substr(1);  // relative to "/"
  WriteFile(dir_ / "a", "first");
  WriteFile(dir_ / "b", "second");
  RunOptions options;
  options.directory = "/";
  const RunResult run = Quorvel({"encrypt", "-q", "-T", "1", "-k", key_, "-S", ".enc", "-o",
                                 dir_ / "out", here + "/a", attribute, here + "/b"},
                                options);
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "quorvel: cannot read '" + attribute +
                         "': it is a /sys attribute file, whose size is not its length; pipe"
                         " it through cat (cat FILE | quorvel ... - DESTINATION)\n");
  EXPECT_EQ(Library(&DecryptFile, ReadFile(dir_ / ("out/" + here + "/a.enc"))), "first");
  EXPECT_EQ(Library(&DecryptFile, ReadFile(dir_ / ("out/" + here + "/b.enc"))), "second");
  EXPECT_FALSE(FileExists(dir_ / ("out/" + attribute + ".enc")));
}

// Names of an open descriptor mean that descriptor, written as a stream;
// never is the name replaced. `dev` is the folder that stands for /dev.
std::string StandardOutputNamesScript(const std::string& dev) {
  return "q=$1 key=$2 src=$3 out=$4 cipher=$5\n"
         "\"$q\" encrypt -f -k \"$key\" \"$src\" " +
         dev +
         "/stdout > \"$out.1\"; echo $?\n"
         "\"$q\" encrypt -f -k \"$key\" \"$src\" " +
         dev +
         "/fd/1 > \"$out.2\"; echo $?\n"
         "\"$q\" encrypt -f -k \"$key\" \"$src\" " +
         dev +
         "/fd/5 5> \"$out.3\"; echo $?\n"
         "\"$q\" decrypt -f -k \"$key\" \"$cipher\" " +
         dev +
         "/fd/7 7> \"$out.4\"; echo $?\n"
         "\"$q\" encrypt -f -k \"$key\" \"$src\" /proc/self/fd/1 > \"$out.5\"; echo $?\n"
         "\"$q\" encrypt -f -k \"$key\" \"$src\" /proc/self/fd/6 6> \"$out.6\"; echo $?\n"
         "test -L " +
         dev + "/stdout && test -L " + dev +
         "/fd && echo links kept\n"
         "ls -A " +
         dev + "\n";
}

TEST_F(QuorvelHostile, NamesOfStandardOutputMeanTheDescriptor) {
  if (geteuid() != 0) GTEST_SKIP() << "not root: no private mount namespace for /dev; not tested";
  // A private namespace cannot be had in a chroot whose root is no mount
  // point (unshare: cannot change root filesystem propagation), nor in a
  // container that forbids it; then nothing here may touch /dev.
  const RunResult probe =
      RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "true"});
  if (probe.exit_code != 0)
    GTEST_SKIP() << "no private mount namespace here (" << probe.err << "); not tested";
  const std::string plain = PatternBytes(70001, 3);
  WriteFile(dir_ / "src", plain);
  const std::string cipher = Library(&EncryptFile, plain);
  WriteFile(dir_ / "cipher", cipher);
  // /dev of a private mount namespace only: the real one is never at risk.
  const std::string script =
      "mount -t tmpfs quorvel-test-dev /dev || exit 99\n"
      "ln -s /proc/self/fd /dev/fd && ln -s /proc/self/fd/1 /dev/stdout\n" +
      StandardOutputNamesScript("/dev");
  const RunResult result =
      RunProgram({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script,
                  "sh", kProgram, key_, dir_ / "src", dir_ / "out", dir_ / "cipher"});
  if (result.exit_code == 99 || result.err.find("unshare failed") != std::string::npos) {
    GTEST_SKIP() << "no private mount namespace here (" << result.err << "); not tested";
  }
  EXPECT_EQ(result.out, "0\n0\n0\n0\n0\n0\nlinks kept\nfd\nstdout\n") << result.err;
  for (const char* n : {"1", "2", "3", "5", "6"}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(ReadFile(dir_ / (std::string("out.") + n)) == cipher);
  }
  EXPECT_TRUE(ReadFile(dir_ / "out.4") == plain);
}

// Runs `argv` as user nobody (setpriv), or returns false when it cannot.
bool RunAsNobody(const std::vector<std::string>& argv) {
  std::vector<std::string> full = AsNobody();
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full).exit_code == 0;
}

// What a FIFO opened for reading without waiting (`fd`) holds now.
std::string Drain(int fd) {
  std::string got;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) {
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// A FIFO someone else put in a shared folder never receives the plain text;
// ours, or the folder owner's, does. With -S no existing output but a
// regular file is written.
TEST_F(QuorvelHostile, AFifoPlantedInASharedFolderGetsNothing) {
  const std::string plain = "the plain text of the secret";
  WriteFile(dir_ / "secret.enc", Library(&EncryptFile, plain));
  const std::string shared = dir_ / "shared";
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkfifo((shared + "/mine").c_str(), 0600), 0);
  ASSERT_EQ(mkdir((dir_ / "s").c_str(), 0700), 0);
  WriteFile(dir_ / "s/secret.enc", ReadFile(dir_ / "secret.enc"));
  ASSERT_EQ(mkfifo((dir_ / "s/secret").c_str(), 0600), 0);

  struct Case {
    std::vector<std::string> args;  // after "decrypt -k KEY"
    std::string fifo;               // read while the command runs
    bool written;
    std::string message;
  };
  std::vector<Case> cases = {
      {{dir_ / "secret.enc", shared + "/mine"}, shared + "/mine", true, ""},
      {{"-S", ".enc", dir_ / "s/secret.enc"},
       dir_ / "s/secret",
       false,
       "quorvel: refusing to write '" + dir_.path() +
           "/s/secret': it exists and is not a regular file\n"},
  };
  const bool other_user = geteuid() == 0 && access(kSetpriv, X_OK) == 0;
  if (other_user) {
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);  // nobody may go in
    ASSERT_TRUE(RunAsNobody({"/usr/bin/mkfifo", "-m", "0666", shared + "/planted"}));
    ASSERT_TRUE(RunAsNobody({"/bin/ln", "-s", "mine", shared + "/link"}));
    ASSERT_EQ(symlink((shared + "/planted").c_str(), (dir_ / "our-link").c_str()), 0);
    const std::string nobody =
        "owned by user 'nobody' (uid 65534), who is neither you nor the "
        "folder's owner\n";
    cases.push_back({{dir_ / "secret.enc", shared + "/planted"},
                     shared + "/planted",
                     false,
                     "quorvel: refusing to write '" + shared +
                         "/planted': it is a FIFO in a shared folder, " + nobody});
    cases.push_back({{dir_ / "secret.enc", shared + "/link"},
                     shared + "/mine",
                     false,
                     "quorvel: refusing to write '" + shared +
                         "/link': it is a link to a FIFO in a shared folder, " + nobody});
    cases.push_back({{dir_ / "secret.enc", dir_ / "our-link"},
                     shared + "/planted",
                     false,
                     "quorvel: refusing to write '" + dir_.path() +
                         "/our-link': it leads to "
                         "the FIFO '" +
                         shared + "/planted' in a shared folder, " + nobody});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const int reader = open(c.fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::vector<std::string> args{"decrypt", "-k", key_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult result = Quorvel(args);
    const std::string got = Drain(reader);
    close(reader);
    if (c.written) {
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_EQ(got, plain);
    } else {
      EXPECT_EQ(result.exit_code, 1);
      EXPECT_EQ(got, "");
      if (c.args.front() == "-S") {
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
      } else {
        EXPECT_EQ(result.err, c.message);
      }
    }
  }
  if (!other_user) GTEST_SKIP() << "not root or no setpriv: FIFOs of another user not tested";
}

// "quorvel: only N of the M threads asked for could start ...": once, and
// nothing else on standard error.
void ExpectOneShortfallMessage(const RunResult& result, unsigned asked) {
  const std::string start = "quorvel: only ";
  EXPECT_EQ(result.err.rfind(start, 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
  EXPECT_NE(result.err.find(" of the " + std::to_string(asked) +
                            " threads asked for could start (a limit on processes or memory);"
                            " the work ran on "),
            std::string::npos)
      << result.err;
}

// A thread the system will not start is done without: the run ends well
// with the same bytes, says once how many ran (nothing with -q), and leaves
// no temporary file. Under ulimit -u as another user, one file and many.
TEST_F(QuorvelHostile, ALimitOnProcessesNeverAbortsARun) {
  if (geteuid() != 0 || access(kSetpriv, X_OK) != 0 || access(kPrlimit, X_OK) != 0) {
    GTEST_SKIP() << "not root, or no setpriv and prlimit: a process limit binds no root; "
                    "not tested";
  }
  const std::string plain = PatternBytes(3 * 1024 * 1024 + 5, 11);
  const std::string cipher = Library(&EncryptFile, plain);
  WriteFile(dir_ / "plain", plain);
  constexpr int kFiles = 40;
  for (int i = 0; i < kFiles; ++i) {
    WriteFile(dir_ / ("many" + std::to_string(i)), PatternBytes(70001, i + 20));
  }
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  for (const std::string& name : dir_.Names()) {
    ASSERT_EQ(chown((dir_ / name).c_str(), LoneUser(), LoneUser()), 0);
  }
  ASSERT_EQ(chown(dir_.path().c_str(), LoneUser(), LoneUser()), 0);

  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "-q" : "not quiet");
    std::vector<std::string> one = AsLoneUser();
    one.insert(one.begin(), {kPrlimit, "--nproc=20"});
    one.insert(one.end(), {kProgram, "encrypt", "-f", "-T", "64", "-k", key_, dir_ / "plain",
                           dir_ / "plain.enc"});
    if (quiet) one.push_back("-q");
    const RunResult single = RunProgram(one);
    EXPECT_EQ(single.exit_code, 0) << single.err;
    EXPECT_TRUE(ReadFile(dir_ / "plain.enc") == cipher);
    if (quiet) {
      EXPECT_EQ(single.err, "");
    } else {
      ExpectOneShortfallMessage(single, 64);
    }

    std::vector<std::string> many = AsLoneUser();
    many.insert(many.begin(), {kPrlimit, "--nproc=20"});
    many.insert(many.end(),
                {kProgram, "encrypt", "-f", "-q", "-T", "64", "-k", key_, "-S", ".enc"});
    for (int i = 0; i < kFiles; ++i) many.push_back(dir_ / ("many" + std::to_string(i)));
    const RunResult batch = RunProgram(many);
    EXPECT_EQ(batch.exit_code, 0) << batch.err;
    EXPECT_EQ(batch.err, "");
    for (int i = 0; i < kFiles; ++i) {
      const std::string file = dir_ / ("many" + std::to_string(i));
      EXPECT_TRUE(ReadFile(file + ".enc") == Library(&EncryptFile, ReadFile(file))) << file;
    }
    EXPECT_EQ(Temporaries(dir_.path()), std::vector<std::string>{});
  }
}

// The same under a limit on memory (ulimit -v), a file and a pipe.
TEST_F(QuorvelHostile, ALimitOnMemoryNeverAbortsARun) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's shadow memory needs more than the limit";
  if (access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "no prlimit: not tested";
  const std::string plain = PatternBytes(3 * 1024 * 1024 + 5, 12);
  const std::string cipher = Library(&EncryptFile, plain);
  WriteFile(dir_ / "plain", plain);
  const std::vector<std::string> limited{kPrlimit, "--as=614400000", kProgram};
  std::vector<std::string> file = limited;
  file.insert(file.end(), {"encrypt", "-T", "1024", "-k", key_, dir_ / "plain", dir_ / "out"});
  const RunResult from_file = RunProgram(file);
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
  ExpectOneShortfallMessage(from_file, 1024);
  EXPECT_TRUE(ReadFile(dir_ / "out") == cipher);

  std::vector<std::string> pipe = limited;
  pipe.insert(pipe.end(), {"decrypt", "-T", "1024", "-k", key_, "-", "-"});
  RunOptions options;
  options.input = cipher;
  const RunResult through_pipes = RunProgram(pipe, options);
  EXPECT_EQ(through_pipes.exit_code, 0) << through_pipes.err;
  ExpectOneShortfallMessage(through_pipes, 1024);
  EXPECT_TRUE(through_pipes.out == plain);

  // Many files side by side, each with threads of its own (past 1 MiB, the
  // most done on the calling thread alone); then rekeyed, to a copy of the
  // same key: a FILE whose second thread cannot start is left as it was,
  // the others are rekeyed, and either way each has the bytes of one key.
  constexpr int kMany = 12;
  std::vector<std::string> many = limited;
  many.insert(many.end(), {"encrypt", "-v", "-T", "1024", "-k", key_, "-S", ".enc"});
  std::vector<std::string> rekey = limited;
  const std::string other_key = dir_ / "other.key";
  WriteFile(other_key, "00112233445566778899aabbccddeeff\n");
  chmod(other_key.c_str(), 0600);
  rekey.insert(rekey.end(), {"rekey", "-v", "-T", "1024", "-k", key_, "--new-key", other_key});
  for (int i = 0; i < kMany; ++i) {
    const std::string file = dir_ / ("many" + std::to_string(i));
    WriteFile(file, PatternBytes(1024 * 1024 + 70001 + 1000 * i, i + 30));
    many.push_back(file);
    rekey.push_back(file + ".enc");
  }
  const RunResult batch = RunProgram(many);
  EXPECT_EQ(batch.exit_code, 0) << batch.err;
  EXPECT_NE(batch.err.find("quorvel: encrypted " + std::to_string(kMany) + " files"),
            std::string::npos)
      << batch.err;
  std::vector<std::string> ciphers;
  for (int i = 0; i < kMany; ++i) {
    const std::string file = dir_ / ("many" + std::to_string(i));
    ciphers.push_back(Library(&EncryptFile, ReadFile(file)));
    EXPECT_TRUE(ReadFile(file + ".enc") == ciphers.back()) << file;
  }
  const RunResult rekeyed = RunProgram(rekey);
  EXPECT_TRUE(rekeyed.exit_code == 0 || rekeyed.exit_code == 1) << rekeyed.err;
  EXPECT_NE(rekeyed.err.find("quorvel: rekeyed "), std::string::npos) << rekeyed.err;
  for (int i = 0; i < kMany; ++i) {
    const std::string file = dir_ / ("many" + std::to_string(i) + ".enc");
    if (ReadFile(file) == ciphers[i]) continue;  // left as it was
    const RunResult back =
        Quorvel({"decrypt", "-q", "-k", other_key, file, "-"});  // rekeyed: under the other key
    EXPECT_EQ(back.exit_code, 0) << back.err;
    EXPECT_TRUE(back.out == ReadFile(dir_ / ("many" + std::to_string(i)))) << file;
  }
  EXPECT_EQ(Temporaries(dir_.path()), std::vector<std::string>{});
}

// While it holds the key and the plain text the command is not dumpable:
// no core file can show them. Seen from outside, its /proc entries then
// belong to root though it runs as another user. The command waits on a
// FIFO as its SOURCE, opened after the key is read.
TEST_F(QuorvelHostile, NoCoreDumpCanHoldTheKey) {
  std::vector<std::string> argv;
  if (geteuid() == 0) {
    if (access(kSetpriv, X_OK) != 0) GTEST_SKIP() << "root without setpriv: not tested";
    argv = AsNobody();
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(key_.c_str(), 65534, 65534), 0);
  }
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  argv.insert(argv.end(), {kProgram, "encrypt", "-k", key_, fifo, "-"});
  const Child child = Start(argv);
  const int writer = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the command
  ASSERT_GE(writer, 0);
  struct stat entry;
  const std::string status = "/proc/" + std::to_string(child.pid) + "/status";
  const int looked = stat(status.c_str(), &entry);
  const int error = errno;
  ASSERT_EQ(write(writer, "plain", 5), 5);
  close(writer);
  close(child.stdin_pipe);
  RunResult result;
  std::string out;
  char buffer[4096];
  ssize_t got;
  while ((got = read(child.stdout_pipe, buffer, sizeof buffer)) > 0) {
    out.append(buffer, static_cast<std::size_t>(got));
  }
  close(child.stdout_pipe);
  close(child.stderr_pipe);
  Wait(child, &result);
  ASSERT_EQ(looked, 0) << std::strerror(error);
  EXPECT_NE(getuid(), 0u == geteuid() ? 65534u : 0u);
  EXPECT_EQ(entry.st_uid, 0u) << "the command is dumpable";
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(out == Library(&EncryptFile, "plain"));
}

// The peak resident memory, in KiB, of `argv` run with `input` on its
// standard input and its outputs thrown away (wait4's ru_maxrss).
long PeakResidentKiB(const std::vector<std::string>& argv, const std::string& input) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  RunOptions options;
  options.stdin_fd = in[0];
  options.stdout_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  options.stderr_fd = options.stdout_fd;
  const Child child = Start(argv, options);
  close(in[0]);
  close(options.stdout_fd);
  const bool fed = write(in[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
  close(in[1]);
  int status = 0;
  struct rusage usage {};
  while (wait4(child.pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (!fed || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Memory never written is neither touched nor wiped: 1024 threads' worth
// of chunks for a 3-byte pipe stay address space, not memory.
TEST_F(QuorvelHostile, ManyThreadsOnATinyPipeTouchLittleMemory) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's own memory is more than the bound";
  // A child's peak includes what its process held before the exec: under
  // valgrind, the test's own.
  if (UnderValgrind()) {
    GTEST_SKIP() << "under valgrind the child's peak starts at the test's own; not tested";
  }
  constexpr long kBoundKiB = 32 * 1024;
  for (const char* mode : {"encrypt", "decrypt"}) {
    SCOPED_TRACE(mode);
    const std::string input = std::string(mode) == "encrypt" ? "abc" : "123456780";
    const long peak = PeakResidentKiB({kProgram, mode, "-T", "1024", "-k", key_, "-", "-"}, input);
    EXPECT_GT(peak, 0) << "the run failed";
    EXPECT_LT(peak, kBoundKiB);
  }
}

}  // namespace
}  // namespace quorvel::test
