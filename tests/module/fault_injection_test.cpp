// Faults injected through the library's real I/O path: the C ABI of
// libquorvel.so on real files, full and read-only filesystems, a flush to
// stable storage that fails, unreadable and shrinking sources, and broken
// key files. Every failure must return exactly 0, report exactly one text
// and lose nothing it must keep.
#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "module/library_test_support.h"
#include "support/small_tmpfs.h"
#include "quorvel.h"

// The flush to stable storage, watched: this program defines fdatasync, and
// libquorvel.so, like every module of the process, takes the program's
// definition before the C library's. It notes each call and the file as it
// was then, and fails with `fail_with` when that is set; otherwise the
// system call does the flush.
namespace {
struct FlushProbe {
  int fail_with = 0;
  int calls = 0;
  struct stat flushed {};  // the file of the last call, when it was flushed
};
FlushProbe flush_probe;
}  // namespace

extern "C" int fdatasync(int descriptor) {
  ++flush_probe.calls;
  if (fstat(descriptor, &flush_probe.flushed) != 0) flush_probe.flushed = {};
  if (flush_probe.fail_with != 0) {
    errno = flush_probe.fail_with;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fdatasync, descriptor));
}

namespace quorvel::test {
namespace {

constexpr const char* kWriteFailure = "Sorry,write privateencBuf.txt failure!\n";
constexpr const char* kPemFailure = "Sorry,read public.pem file failure!\n";
constexpr const char* kPrmFailure = "Sorry,read public.prm file failure!\n";
constexpr const char* kReadFailure = "Sorry,read source file failure!\n";

enum class Direction { Encrypt, Decrypt };

const char* Name(Direction direction) {
  return direction == Direction::Encrypt ? "encrypt" : "decrypt";
}
void PrintTo(Direction direction, std::ostream* out) { *out << Name(direction); }

struct Outcome {
  int result = -1;
  std::string reported;  // all that the call wrote to standard error
};

Outcome Call(Direction direction, const std::string& source, const std::string& destination) {
  StderrCapture capture;
  const QuorvelResult result = direction == Direction::Encrypt
                                   ? QuorvelEncrypt(source.c_str(), destination.c_str(), 0)
                                   : QuorvelDecrypt(source.c_str(), destination.c_str(), 0);
  Outcome outcome;
  outcome.result = result;
  outcome.reported = capture.Finish();
  return outcome;
}

// Runs the call in a child process that first becomes the user `nobody`, so
// that permissions hold even when the tests run as root.
Outcome CallAsNobody(Direction direction, const std::string& source,
                     const std::string& destination) {
  const ChildEnd end = RunInChild([&](int) {
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) {
      return std::string("\xff");
    }
    const Outcome outcome = Call(direction, source, destination);
    return std::string(1, static_cast<char>(outcome.result)) + outcome.reported;
  });
  const std::string& message = end.message;
  if (!end.exited || message.empty()) throw std::runtime_error("the child process failed");
  if (message[0] == '\xff') throw std::runtime_error("could not become the user nobody");
  Outcome outcome;
  outcome.result = static_cast<unsigned char>(message[0]);
  outcome.reported = message.substr(1);
  return outcome;
}

bool IsPrefix(const std::vector<std::uint8_t>& prefix, const std::vector<std::uint8_t>& whole) {
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

bool DirectoryIsEmpty(const std::string& path) {
  return std::filesystem::is_empty(std::filesystem::path(path));
}

// A scratch folder with the library key file set up.
class FaultTest : public ::testing::Test {
 protected:
  FaultTest() : key_path_(dir_ / "library.key") { WriteFileText(key_path_, kKeyFileText); }

  // Writes `plain` as a source for `direction`: the plain bytes to encrypt,
  // or their encryption to decrypt. Returns its path; *expected is the
  // output a successful call would write.
  std::string MakeSource(Direction direction, const std::vector<std::uint8_t>& plain,
                         std::vector<std::uint8_t>* expected) {
    const std::string path = dir_ / "source";
    if (direction == Direction::Encrypt) {
      WriteFileBytes(path, plain);
      *expected = ExpectedEncryption(plain, kKey);
    } else {
      WriteFileBytes(path, ExpectedEncryption(plain, kKey));
      *expected = plain;
    }
    return path;
  }

  ScratchDir dir_{"faults"};
  std::string key_path_;
  KeyFileSetting key_setting_{key_path_};
};

// --- A destination that runs out of room -----------------------------------

struct FullCase {
  const char* name;
  Direction direction;
  std::size_t plain_length;
  friend void PrintTo(const FullCase& c, std::ostream* out) { *out << c.name; }
};

std::string FullCaseName(const ::testing::TestParamInfo<FullCase>& info) { return info.param.name; }

constexpr std::size_t kKiB = 1024;
// The size of the small filesystem.
constexpr std::size_t kRoom = 128 * kKiB;

// The destination on a 128 KiB tmpfs, mounted for the test (root only).
class FullFilesystem : public FaultTest, public ::testing::WithParamInterface<FullCase> {
 protected:
  void SetUp() override {
    if (!RunningAsRoot()) GTEST_SKIP() << "not root: cannot mount a small tmpfs; not tested";
    const std::string why = small_.Mount(dir_ / "small", "size=128k,mode=0755");
    if (!why.empty()) GTEST_SKIP() << "cannot mount a small tmpfs (" << why << "); not tested";
    mount_point_ = dir_ / "small";
  }

  SmallTmpfs small_;
  std::string mount_point_;
};

TEST_P(FullFilesystem, FailsOnceAndKeepsOnlyCorrectBytes) {
  const FullCase& c = GetParam();
  std::vector<std::uint8_t> expected;
  const std::string source =
      MakeSource(c.direction, PatternBytes<Bytes>(c.plain_length, 6), &expected);
  const std::string destination = mount_point_ + "/out";

  const Outcome outcome = Call(c.direction, source, destination);

  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.reported, Reported(kWriteFailure));
  // What did reach the disk is the start of the right output, and not all
  // of it: an encryption that failed has no trailer.
  const std::vector<std::uint8_t> written = ReadFileBytes(destination).value();
  EXPECT_LT(written.size(), expected.size());
  EXPECT_TRUE(IsPrefix(written, expected)) << written.size() << " bytes written";
}

INSTANTIATE_TEST_SUITE_P(SmallTmpfs, FullFilesystem,
                         ::testing::Values(
                             // Runs out of room in the middle of the blocks.
                             FullCase{"EncryptMidFile", Direction::Encrypt, 3 * kRoom},
                             // The blocks fill the filesystem exactly; only the trailer byte,
                             // which waits in the stream's buffer until the close, does not fit.
                             FullCase{"EncryptTrailerOnly", Direction::Encrypt, kRoom},
                             FullCase{"EncryptShortLastBlockThenTrailer", Direction::Encrypt,
                                      kRoom - 3},
                             FullCase{"DecryptMidFile", Direction::Decrypt, 3 * kRoom},
                             // Only the last 5 bytes, the used part of the final block, fail.
                             FullCase{"DecryptFinalBlock", Direction::Decrypt, kRoom + 5}),
                         FullCaseName);

// /dev/full fails every write, but a stream's buffer shows it only when it
// is flushed: short outputs fail at the close.
class DeviceFull : public FaultTest, public ::testing::WithParamInterface<FullCase> {};

TEST_P(DeviceFull, FailsOnce) {
  const FullCase& c = GetParam();
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here; not tested";
  std::vector<std::uint8_t> expected;
  const std::string source =
      MakeSource(c.direction, PatternBytes<Bytes>(c.plain_length, 7), &expected);

  const Outcome outcome = Call(c.direction, source, "/dev/full");

  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.reported, Reported(kWriteFailure));
}

INSTANTIATE_TEST_SUITE_P(DevFull, DeviceFull,
                         ::testing::Values(FullCase{"EncryptEmpty", Direction::Encrypt, 0},
                                           FullCase{"EncryptOneBlock", Direction::Encrypt, 5},
                                           FullCase{"EncryptLarge", Direction::Encrypt, 200000},
                                           FullCase{"DecryptOneByte", Direction::Decrypt, 1},
                                           FullCase{"DecryptLarge", Direction::Decrypt, 200000}),
                         FullCaseName);

// Decrypting an empty file writes nothing, so even /dev/full takes it.
TEST_F(FaultTest, DecryptingNothingToDeviceFullSucceeds) {
  if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full here; not tested";
  std::vector<std::uint8_t> expected;
  const std::string source = MakeSource(Direction::Decrypt, {}, &expected);
  const Outcome outcome = Call(Direction::Decrypt, source, "/dev/full");
  EXPECT_EQ(outcome.result, 1);
  EXPECT_EQ(outcome.reported, "");
}

// --- A destination that cannot be put on stable storage ---------------------

// What a successful call reports is on stable storage: a regular
// destination is flushed once, whole (its last byte written), before the
// call returns; when the flush fails the call fails with the write text.
// Devices and FIFOs are never flushed.
class Flush : public FaultTest, public ::testing::WithParamInterface<Direction> {
 protected:
  void SetUp() override { flush_probe = FlushProbe{}; }
  void TearDown() override { flush_probe = FlushProbe{}; }
};

TEST_P(Flush, RegularDestinationIsFlushedWholeBeforeSuccess) {
  const Direction direction = GetParam();
  for (const std::size_t length : {std::size_t{0}, std::size_t{3}, 200 * kKiB + 5}) {
    SCOPED_TRACE(length);
    std::vector<std::uint8_t> expected;
    const std::string source = MakeSource(direction, PatternBytes<Bytes>(length, 12), &expected);
    const std::string destination = dir_ / "out";
    WriteFileText(destination, std::string(300 * kKiB, 'x'));  // replaced, longer than any
    flush_probe = FlushProbe{};

    const Outcome outcome = Call(direction, source, destination);

    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.reported, "");
    EXPECT_EQ(flush_probe.calls, 1);
    struct stat status {};
    ASSERT_EQ(stat(destination.c_str(), &status), 0);
    EXPECT_EQ(flush_probe.flushed.st_ino, status.st_ino);
    EXPECT_EQ(flush_probe.flushed.st_dev, status.st_dev);
    EXPECT_EQ(static_cast<std::size_t>(flush_probe.flushed.st_size), expected.size());
    EXPECT_EQ(ReadFileBytes(destination).value(), expected);
  }
}

TEST_P(Flush, FailedFlushIsAWriteFailure) {
  const Direction direction = GetParam();
  for (const int error : {EIO, ENOSPC, EDQUOT}) {
    SCOPED_TRACE(std::strerror(error));
    std::vector<std::uint8_t> expected;
    const std::string source =
        MakeSource(direction, PatternBytes<Bytes>(70 * kKiB + 1, 13), &expected);
    flush_probe = FlushProbe{};
    flush_probe.fail_with = error;

    const Outcome outcome = Call(direction, source, dir_ / "out");

    EXPECT_EQ(flush_probe.calls, 1);
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.reported, Reported(kWriteFailure));
  }
}

// A file system that cannot synchronise a file says so with EINVAL (or
// EROFS): every byte was written, so the call succeeds.
TEST_P(Flush, FlushTheFileSystemCannotDoIsNoFailure) {
  const Direction direction = GetParam();
  for (const int error : {EINVAL, EROFS}) {
    SCOPED_TRACE(std::strerror(error));
    std::vector<std::uint8_t> expected;
    const std::string source =
        MakeSource(direction, PatternBytes<Bytes>(70 * kKiB + 3, 15), &expected);
    const std::string destination = dir_ / "out";
    flush_probe = FlushProbe{};
    flush_probe.fail_with = error;

    const Outcome outcome = Call(direction, source, destination);

    EXPECT_EQ(flush_probe.calls, 1);
    EXPECT_EQ(outcome.result, 1);
    EXPECT_EQ(outcome.reported, "");
    EXPECT_EQ(ReadFileBytes(destination).value(), expected);
  }
}

// The same without the probe: a thread's name in /proc is a regular file
// that fdatasync refuses with EINVAL. The call runs in a child process,
// whose thread it renames.
TEST_F(FaultTest, ProcFileAsDestinationSucceeds) {
  const std::string comm = "/proc/thread-self/comm";
  if (!FileExists(comm)) GTEST_SKIP() << "no " << comm << " here; not tested";
  std::vector<std::uint8_t> expected;
  const std::string source = MakeSource(Direction::Encrypt, PatternBytes<Bytes>(5, 16), &expected);
  ASSERT_EQ(expected.size(), 9u);  // one block and the trailer: a name fits 15 bytes
  const ChildEnd end = RunInChild([&](int) {
    const Outcome outcome = Call(Direction::Encrypt, source, comm);
    return std::string(1, static_cast<char>(outcome.result)) + outcome.reported;
  });
  ASSERT_TRUE(end.exited);
  ASSERT_FALSE(end.message.empty());
  EXPECT_EQ(end.message[0], 1);
  EXPECT_EQ(end.message.substr(1), "");
}

// Every flush fails here, so a call that flushed a device or a FIFO would
// fail.
TEST_P(Flush, DevicesAndFifosAreNotFlushed) {
  const Direction direction = GetParam();
  std::vector<std::uint8_t> expected;
  const std::string source =
      MakeSource(direction, PatternBytes<Bytes>(100 * kKiB + 7, 14), &expected);
  flush_probe.fail_with = EIO;

  if (FileExists("/dev/null")) {
    const Outcome outcome = Call(direction, source, "/dev/null");
    EXPECT_EQ(outcome.result, 1) << outcome.reported;
  }

  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The call opens the FIFO without waiting: a reader must be there first.
  const int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  std::vector<std::uint8_t> received;
  std::thread drain([&] {
    const int pipe_end = open(fifo.c_str(), O_RDONLY);  // waits for the call's open
    if (pipe_end < 0) return;
    std::uint8_t chunk[65536];
    ssize_t got = 0;
    while ((got = read(pipe_end, chunk, sizeof chunk)) > 0) {
      received.insert(received.end(), chunk, chunk + got);
    }
    close(pipe_end);
  });
  const Outcome outcome = Call(direction, source, fifo);
  drain.join();
  close(holder);

  EXPECT_EQ(outcome.result, 1) << outcome.reported;
  EXPECT_EQ(received, expected);
  EXPECT_EQ(flush_probe.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, Flush,
                         ::testing::Values(Direction::Encrypt, Direction::Decrypt),
                         [](const auto& info) { return std::string(Name(info.param)); });

// --- A destination folder that cannot be written ----------------------------

class ReadOnlyDestination : public FaultTest, public ::testing::WithParamInterface<Direction> {
 protected:
  // The text for a destination that cannot be opened.
  static const char* OpenText(Direction direction) {
    return direction == Direction::Encrypt ? kPemFailure : kPrmFailure;
  }
};

// A folder without write permission; as root the call runs as `nobody`.
TEST_P(ReadOnlyDestination, FolderWithoutWritePermission) {
  const Direction direction = GetParam();
  std::vector<std::uint8_t> expected;
  const std::string source = MakeSource(direction, PatternBytes<Bytes>(100, 8), &expected);
  const std::string folder = dir_ / "locked";
  ASSERT_EQ(mkdir(folder.c_str(), 0555), 0);

  const Outcome outcome = RunningAsRoot() ? CallAsNobody(direction, source, folder + "/out")
                                          : Call(direction, source, folder + "/out");

  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.reported, Reported(OpenText(direction)));
  EXPECT_TRUE(DirectoryIsEmpty(folder));
}

// A read-only filesystem stops root too (root only: it mounts one).
TEST_P(ReadOnlyDestination, ReadOnlyFilesystem) {
  if (!RunningAsRoot()) GTEST_SKIP() << "not root: cannot mount a read-only tmpfs; not tested";
  const Direction direction = GetParam();
  std::vector<std::uint8_t> expected;
  const std::string source = MakeSource(direction, PatternBytes<Bytes>(100, 9), &expected);
  const std::string folder = dir_ / "readonly";
  SmallTmpfs read_only;
  const std::string why = read_only.Mount(folder, "size=64k", MS_RDONLY);
  if (!why.empty()) GTEST_SKIP() << "cannot mount a read-only tmpfs (" << why << "); not tested";

  const Outcome outcome = Call(direction, source, folder + "/out");
  const bool empty = DirectoryIsEmpty(folder);
  read_only.Unmount();

  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.reported, Reported(OpenText(direction)));
  EXPECT_TRUE(empty);
}

INSTANTIATE_TEST_SUITE_P(BothDirections, ReadOnlyDestination,
                         ::testing::Values(Direction::Encrypt, Direction::Decrypt),
                         [](const auto& info) { return std::string(Name(info.param)); });

// --- Sources that cannot be read --------------------------------------------

// The text for a source that cannot be opened.
std::string SourceOpenText(Direction direction) {
  return direction == Direction::Encrypt ? SourceOpenFailedText() : std::string(kPemFailure);
}

class UnreadableSource : public FaultTest, public ::testing::WithParamInterface<Direction> {
 protected:
  // A destination that already exists: a refused source must leave it alone.
  std::string ExistingDestination() {
    const std::string path = dir_ / "existing";
    WriteFileText(path, "keep me");
    return path;
  }
  void ExpectRefused(const Outcome& outcome, Direction direction, const std::string& existing,
                     const std::string& fresh) {
    EXPECT_EQ(outcome.result, 0);
    EXPECT_EQ(outcome.reported, Reported(SourceOpenText(direction)));
    std::vector<std::uint8_t> kept = ReadFileBytes(existing).value();
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
    EXPECT_FALSE(FileExists(fresh));
  }
};

TEST_P(UnreadableSource, Directory) {
  const Direction direction = GetParam();
  const std::string source = dir_ / "folder";
  ASSERT_EQ(mkdir(source.c_str(), 0755), 0);
  const std::string existing = ExistingDestination();
  const std::string fresh = dir_ / "fresh";

  const Outcome first = Call(direction, source, existing);
  ExpectRefused(first, direction, existing, fresh);
  const Outcome second = Call(direction, source, fresh);
  ExpectRefused(second, direction, existing, fresh);
}

// A file without read permission; as root the call runs as `nobody`.
TEST_P(UnreadableSource, NoReadPermission) {
  const Direction direction = GetParam();
  std::vector<std::uint8_t> expected;
  const std::string source = MakeSource(direction, PatternBytes<Bytes>(64, 10), &expected);
  ASSERT_EQ(chmod(source.c_str(), 0), 0);
  // The destinations sit in a folder that `nobody` may write.
  const std::string folder = dir_ / "open";
  ASSERT_EQ(mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  const std::string existing = folder + "/existing";
  WriteFileText(existing, "keep me");
  ASSERT_EQ(chmod(existing.c_str(), 0666), 0);
  const std::string fresh = folder + "/fresh";

  for (const std::string& destination : {existing, fresh}) {
    const Outcome outcome = RunningAsRoot() ? CallAsNobody(direction, source, destination)
                                            : Call(direction, source, destination);
    ExpectRefused(outcome, direction, existing, fresh);
  }
}

// A source that shrinks while it is read is a read failure, not a shorter
// output that claims success. The destination is a FIFO, so the call can go
// no further than the pipe lets it: the source is cut to half its length
// before the first byte is taken out of the pipe, when the call can have
// read no more than a chunk or two (64 KiB each) and what the pipe holds.
TEST_P(UnreadableSource, ShrinksWhileRead) {
  const Direction direction = GetParam();
  std::vector<std::uint8_t> expected;
  const std::vector<std::uint8_t> plain = PatternBytes<Bytes>(1024 * kKiB, 11);
  const std::string source = MakeSource(direction, plain, &expected);
  const std::string fifo = dir_ / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const off_t cut = 512 * kKiB + 3;

  // The call opens the FIFO without waiting: a reader must be there first.
  // This one only holds the FIFO open; the thread below reads.
  const int holder = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(holder, 0);
  std::vector<std::uint8_t> received;
  int truncated = -1;
  std::thread drain([&] {
    const int pipe_end = open(fifo.c_str(), O_RDONLY);  // waits for the call's open
    if (pipe_end < 0) return;
    truncated = truncate(source.c_str(), cut);
    std::uint8_t chunk[65536];
    ssize_t got = 0;
    while ((got = read(pipe_end, chunk, sizeof chunk)) > 0) {
      received.insert(received.end(), chunk, chunk + got);
    }
    close(pipe_end);
  });
  const Outcome outcome = Call(direction, source, fifo);
  drain.join();
  close(holder);

  ASSERT_EQ(truncated, 0);
  EXPECT_EQ(outcome.result, 0);
  EXPECT_EQ(outcome.reported, Reported(kReadFailure));
  // What went out before the failure is correct and stops short of the cut.
  EXPECT_LE(received.size(), static_cast<std::size_t>(cut));
  EXPECT_TRUE(IsPrefix(received, expected)) << received.size() << " bytes received";
}

INSTANTIATE_TEST_SUITE_P(BothDirections, UnreadableSource,
                         ::testing::Values(Direction::Encrypt, Direction::Decrypt),
                         [](const auto& info) { return std::string(Name(info.param)); });

// --- Key files --------------------------------------------------------------

struct BadKeyCase {
  const char* name;
  std::string content;  // what the key file holds
  const char* reason;   // part of the text that must say what is wrong
  friend void PrintTo(const BadKeyCase& c, std::ostream* out) { *out << c.name; }
};

std::vector<BadKeyCase> BadKeyCases() {
  const std::string digits = "0123456789abcdeffedcba9876543210";
  return {
      {"Empty", "", "no hex digits"},
      {"OnlyWhiteSpace", " \r\n\t\r\n", "no hex digits"},
      {"TooShort", digits.substr(0, 31) + "\n", "fewer than 32 hex digits"},
      {"OneKeyOnly", digits.substr(0, 16) + "\n", "fewer than 32 hex digits"},
      {"TooLong", digits + "0\n", "more than 32 hex digits"},
      {"ThreeKeys", digits + digits.substr(0, 16) + "\n", "more than 32 hex digits"},
      {"StrayLetter", "0123456789abcdefGedcba9876543210\n", "neither a hex digit nor white space"},
      {"StrayAfter", digits + ";\n", "neither a hex digit nor white space"},
      {"HexPrefix", "0x" + digits + "\n", "neither a hex digit nor white space"},
      {"NulByte", digits + std::string(1, '\0'), "neither a hex digit nor white space"},
      {"SplitKeys", digits.substr(0, 16) + " " + digits.substr(16) + "\r\n",
       "split by white space"},
      {"Huge", digits + std::string(5000, ' '), "larger than 4096"},
  };
}

std::string BadKeyName(const ::testing::TestParamInfo<BadKeyCase>& info) { return info.param.name; }

class BadKeyFile : public FaultTest, public ::testing::WithParamInterface<BadKeyCase> {
 protected:
  // Each direction fails with one text that names the key file and the
  // fault, shows none of its digits, and touches no destination.
  void ExpectKeyFailure(const std::string& key_path, const char* reason,
                        const std::string& digits_in_file) {
    const std::string source = dir_ / "plain";
    WriteFileText(source, "some plain text");
    const std::string existing = dir_ / "existing";
    WriteFileText(existing, "keep me");
    const std::string fresh = dir_ / "fresh";
    for (const Direction direction : {Direction::Encrypt, Direction::Decrypt}) {
      for (const std::string& destination : {existing, fresh}) {
        SCOPED_TRACE(std::string(Name(direction)) + " to " + destination);
        const Outcome outcome = Call(direction, source, destination);
        EXPECT_EQ(outcome.result, 0);
        const std::string& text = outcome.reported;
        EXPECT_EQ(text.rfind(Reported("Sorry,"), 0), 0u) << text;
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text.find(key_path), std::string::npos) << text;
        EXPECT_NE(text.find(reason), std::string::npos) << text;
        for (std::size_t at = 0; at + 8 <= digits_in_file.size(); ++at) {
          EXPECT_EQ(text.find(digits_in_file.substr(at, 8)), std::string::npos) << text;
        }
        const std::vector<std::uint8_t> kept = ReadFileBytes(existing).value();
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "keep me");
        EXPECT_FALSE(FileExists(fresh));
      }
    }
  }
};

TEST_P(BadKeyFile, FailsBeforeAnyFileIsTouched) {
  const BadKeyCase& c = GetParam();
  WriteFileText(key_path_, c.content);
  std::string digits;
  for (const char ch : c.content) {
    if (std::isxdigit(static_cast<unsigned char>(ch))) digits.push_back(ch);
  }
  ExpectKeyFailure(key_path_, c.reason, digits);
}

INSTANTIATE_TEST_SUITE_P(Contents, BadKeyFile, ::testing::ValuesIn(BadKeyCases()), BadKeyName);

TEST_F(BadKeyFile, Missing) {
  ASSERT_EQ(unlink(key_path_.c_str()), 0);
  ExpectKeyFailure(key_path_, "No such file or directory", "");
}

TEST_F(BadKeyFile, Directory) {
  ASSERT_EQ(unlink(key_path_.c_str()), 0);
  ASSERT_EQ(mkdir(key_path_.c_str(), 0755), 0);
  ExpectKeyFailure(key_path_, "cannot read", "");
}

// White space around the digits, CR LF line ends and either case are all
// the same key: the output is byte for byte that of the plain key file.
TEST_F(FaultTest, KeyFileLayoutsThatAreTheSameKey) {
  const std::vector<std::string> layouts = {
      "0123456789abcdeffedcba9876543210",
      "0123456789abcdeffedcba9876543210\r\n",
      "\r\n  \t0123456789ABCDEFFEDCBA9876543210 \r\n\r\n",
      "\v\f0123456789abcdefFEDCBA9876543210\n\n",
  };
  const std::vector<std::uint8_t> plain = PatternBytes<Bytes>(45, 12);
  const std::string source = dir_ / "plain";
  WriteFileBytes(source, plain);
  for (const std::string& layout : layouts) {
    SCOPED_TRACE(::testing::PrintToString(layout));
    WriteFileText(key_path_, layout);
    const Outcome encrypted = Call(Direction::Encrypt, source, dir_ / "cipher");
    EXPECT_EQ(encrypted.result, 1);
    EXPECT_EQ(encrypted.reported, "");
    EXPECT_EQ(ReadFileBytes(dir_ / "cipher").value(), ExpectedEncryption(plain, kKey));
    const Outcome decrypted = Call(Direction::Decrypt, dir_ / "cipher", dir_ / "back");
    EXPECT_EQ(decrypted.result, 1);
    EXPECT_EQ(ReadFileBytes(dir_ / "back").value(), plain);
  }
}

}  // namespace
}  // namespace quorvel::test
