// EncryptFile / DecryptFile on real files: the order in which files are
// opened, what each failure leaves on disk, the same-file refusal under
// every kind of name, and that no file stays open.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "filecrypt/files.h"
#include "support/memory_streams.h"
#include "platform/platform.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/test_keys.h"
#include "support/test_support.h"

namespace quorvel::test {
namespace {

using FileTransform = Failure (*)(const char*, const char*, const std::uint8_t[16]);

// Both functions share one signature, so a test loop can push the same case through each of them;
// `name` ends up in the trace that tells which direction failed.
struct Direction {
  const char* name;
  FileTransform transform;
};
const Direction kDirections[] = {{"encrypt", &EncryptFile}, {"decrypt", &DecryptFile}};

// Builds the expected file content in memory through EncryptStream under kStreamKey. Equal source
// and key give equal bytes, so a test can compare a file on disk with this result directly. The
// check inside is an EXPECT: a failed encryption is reported, but the bytes gathered so far are
// still returned.
Bytes EncryptedBytes(const Bytes& source) {
  MemoryReader reader(source);
  MemoryWriter writer;
  EXPECT_TRUE(EncryptStream(reader, writer, kStreamKey).ok());
  return writer.written;
}

class FilesTest : public ::testing::Test {
 protected:
  // dir_ is constructed before SetUp and destroyed after TearDown, so a descriptor it might hold
  // counts on both sides. A test must have closed its own files by the end of its body, or the
  // comparison in TearDown blames the transform.
  void SetUp() override { descriptors_ = OpenDescriptorCount(); }
  void TearDown() override {
    EXPECT_EQ(OpenDescriptorCount(), descriptors_) << "a file was left open";
  }

  ScratchDir dir_;
  // 14 bytes, one whole block and 6 more: the encryption is 2 * 8 + 1 = 17 bytes and ends in '6'.
  const Bytes plain_ = Bytes{'t', 'h', 'e', ' ', 'p', 'l', 'a', 'i', 'n', ' ', 't', 'e', 'x', 't'};
  // Marker content for files that must survive a call. Finding it unchanged afterwards shows that
  // the file was neither truncated nor written.
  const Bytes keep_ = Bytes{'k', 'e', 'e', 'p', ' ', 'm', 'e'};

 private:
  int descriptors_ = 0;
};

TEST_F(FilesTest, EncryptAndDecryptFilesOnDisk) {
  auto rng = SeededGenerator();
  // No block at all, a short block, exactly one block, one byte past it, and a length beyond the
  // 64 KiB buffer, so that more than one chunk is read and written.
  for (const std::size_t length : {0u, 1u, 8u, 9u, 70000u}) {
    Bytes source(length);
    for (auto& b : source) b = static_cast<std::uint8_t>(rng());
    WriteFileBytes(dir_ / "plain", source);
    WriteFileBytes(dir_ / "cipher", keep_);  // replaced
    ASSERT_TRUE(EncryptFile((dir_ / "plain").c_str(), (dir_ / "cipher").c_str(), kStreamKey).ok());
    // For length 0 the encryption is one byte, shorter than the seven of keep_: old content left
    // behind the new would show here.
    EXPECT_EQ(ReadFileBytes(dir_ / "cipher"), EncryptedBytes(source));
    ASSERT_TRUE(DecryptFile((dir_ / "cipher").c_str(), (dir_ / "back").c_str(), kStreamKey).ok());
    EXPECT_EQ(ReadFileBytes(dir_ / "back"), source);
  }
}

TEST_F(FilesTest, SourceThatCannotBeOpenedLeavesTheDestinationAlone) {
  WriteFileBytes(dir_ / "existing", keep_);
  ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    const char* source;
    int error;
  };
  // The table below stores bare pointers, so these strings need names that outlive it; c_str() of
  // a temporary would dangle.
  const std::string missing = dir_ / "missing";
  const std::string folder = dir_ / "folder";
  const Case cases[] = {
      {"missing", missing.c_str(), ENOENT},
      {"directory", folder.c_str(), EISDIR},
      {"null", nullptr, EINVAL},
  };
  for (const Direction& direction : kDirections) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(direction.name) + ", " + c.name);
      const Failure failure =
          direction.transform(c.source, (dir_ / "existing").c_str(), kStreamKey);
      EXPECT_EQ(failure.step, FailureStep::Open);
      EXPECT_EQ(failure.file, FileRole::Source);
      // On Linux a directory can be opened for reading, so EISDIR at step Open means that it is
      // turned down before reading starts.
      EXPECT_EQ(failure.system_error, c.error);
      EXPECT_EQ(ReadFileBytes(dir_ / "existing"), keep_);
      // The second call names a destination that does not exist yet. An intact old file alone
      // would not show that the destination is left uncreated when the source fails.
      EXPECT_EQ(direction.transform(c.source, (dir_ / "new").c_str(), kStreamKey).step,
                FailureStep::Open);
      EXPECT_FALSE(FileExists(dir_ / "new"));
    }
  }
}

TEST_F(FilesTest, DestinationThatCannotBeOpened) {
  WriteFileBytes(dir_ / "plain", plain_);
  WriteFileBytes(dir_ / "cipher", EncryptedBytes(plain_));
  ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0700), 0);
  const std::string no_folder = dir_ / "no-such-folder/out";
  const std::string folder = dir_ / "folder";
  for (const Direction& direction : kDirections) {
    // Each direction gets an input it can process, so the failure can come from the destination
    // alone.
    const std::string source = dir_ / (direction.transform == &EncryptFile ? "plain" : "cipher");
    for (const char* destination :
         {no_folder.c_str(), folder.c_str(), static_cast<const char*>(nullptr)}) {
      // Appending a null pointer to a std::string is undefined, hence the substitute word for the
      // trace.
      SCOPED_TRACE(std::string(direction.name) + " into " + (destination ? destination : "null"));
      const Failure failure = direction.transform(source.c_str(), destination, kStreamKey);
      EXPECT_EQ(failure.step, FailureStep::Open);
      EXPECT_EQ(failure.file, FileRole::Destination);
      // The three destinations fail for different reasons, so the test asks just for some error
      // code and not for a particular one.
      EXPECT_NE(failure.system_error, 0);
    }
    EXPECT_EQ(ReadFileBytes(dir_ / "plain"), plain_);
  }
}

TEST_F(FilesTest, FullDiskIsAWriteFailure) {
  if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "/dev/full is not writable here";
  WriteFileBytes(dir_ / "plain", plain_);
  WriteFileBytes(dir_ / "cipher", EncryptedBytes(plain_));
  // Nothing is buffered: the first write fails.
  for (const Direction& direction : kDirections) {
    SCOPED_TRACE(direction.name);
    const std::string source = dir_ / (direction.transform == &EncryptFile ? "plain" : "cipher");
    // The device opens normally and refuses each write with ENOSPC, which moves the failure from
    // Open to Write. It also shows that a destination, unlike a source, need not be a regular
    // file.
    const Failure failure = direction.transform(source.c_str(), "/dev/full", kStreamKey);
    EXPECT_EQ(failure.step, FailureStep::Write);
    EXPECT_EQ(failure.file, FileRole::Destination);
    EXPECT_EQ(failure.system_error, ENOSPC);
  }
}

// A write that fails part way (a file size limit): the destination keeps
// what was written before, a prefix of the encryption without its trailer.
TEST_F(FilesTest, WriteFailurePartWayKeepsWhatWasWritten) {
  // Several 64 KiB chunks, so that the limit below strikes after a successful write. The first
  // 65536 bytes fit; of the second chunk 34464 fit, which makes 100000, and the attempt to write
  // the rest gives EFBIG.
  Bytes source(300000);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 7);
  WriteFileBytes(dir_ / "plain", source);
  const Bytes full = EncryptedBytes(source);
  constexpr rlim_t kLimit = 100000;

  // The size limit and the signal setting apply to the whole process, and a lowered hard limit
  // cannot be raised again without privilege. A child takes them with it when it ends. It answers
  // with an empty string when the failure was the expected one.
  const test::ChildEnd end = test::RunInChild([&](int) -> std::string {
    // By default this signal ends the process at the limit; ignored, it lets the write return
    // EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, kLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    const Failure failure =
        EncryptFile((dir_ / "plain").c_str(), (dir_ / "cipher").c_str(), kStreamKey);
    return failure.step == FailureStep::Write && failure.file == FileRole::Destination &&
                   failure.system_error == EFBIG
               ? ""
               : "not a write failure with EFBIG";
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.message, "");
  const auto kept = ReadFileBytes(dir_ / "cipher");
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->size(), kLimit);
  // `full` has 300001 bytes, so comparing the kept 100000 stays inside it. The trailer is its last
  // byte and lies far beyond them.
  EXPECT_TRUE(std::equal(kept->begin(), kept->end(), full.begin()));
}

TEST_F(FilesTest, SameFileUnderAnyNameIsRefusedBeforeWriting) {
  const std::string file = dir_ / "file";
  // The spelling "sub/../file" resolves only if "sub" exists, as the system looks up each part of
  // the path.
  ASSERT_EQ(mkdir((dir_ / "sub").c_str(), 0700), 0);
  struct Case {
    const char* name;
    // Strings, not pointers: several names are built from temporaries, and the table must own
    // them.
    std::string source;
    std::string destination;
  };
  WriteFileBytes(file, plain_);
  ASSERT_EQ(link(file.c_str(), (dir_ / "hard-link").c_str()), 0);
  ASSERT_EQ(symlink(file.c_str(), (dir_ / "symbolic-link").c_str()), 0);
  const Case cases[] = {
      {"the same path", file, file},
      {"another spelling", file, dir_ / "sub/../file"},
      {"a doubled slash", dir_.path() + "//file", file},
      {"a hard link", file, dir_ / "hard-link"},
      {"a symbolic link as destination", file, dir_ / "symbolic-link"},
      {"a symbolic link as source", dir_ / "symbolic-link", file},
  };
  for (const Direction& direction : kDirections) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(direction.name) + ", " + c.name);
      const Failure failure =
          direction.transform(c.source.c_str(), c.destination.c_str(), kStreamKey);
      EXPECT_EQ(failure.step, FailureStep::SameFile);
      // Opening the destination with truncation before comparing identities would already have
      // emptied the source, even if the call then refused.
      EXPECT_EQ(ReadFileBytes(file), plain_) << "the source was touched";
    }
  }
  // A source that cannot be opened for writing is still named as the same
  // file, not as a destination that cannot be opened.
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  for (const Direction& direction : kDirections) {
    SCOPED_TRACE(std::string(direction.name) + ", read-only");
    EXPECT_EQ(direction.transform(file.c_str(), (dir_ / "hard-link").c_str(), kStreamKey).step,
              FailureStep::SameFile);
  }
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  // A different file with the same content is no reason to refuse.
  WriteFileBytes(dir_ / "copy", plain_);
  // The destination exists and holds equal bytes, but it is another file: identity decides, not
  // content.
  EXPECT_TRUE(EncryptFile(file.c_str(), (dir_ / "copy").c_str(), kStreamKey).ok());
}

TEST_F(FilesTest, KeyFileUnderAnyNameIsRefusedAsDestination) {
  const std::string key_file = dir_ / "the.key";
  WriteFileBytes(key_file, keep_);
  // Taken before the links are made, so it must still match when the file is reached through names
  // that appear later. The file's content is not the key in use; the guard works by identity
  // alone.
  platform::FileIdentity key_identity;
  ASSERT_TRUE(platform::IdentifyFile(key_file.c_str(), &key_identity));
  ASSERT_EQ(link(key_file.c_str(), (dir_ / "hard-link").c_str()), 0);
  ASSERT_EQ(symlink(key_file.c_str(), (dir_ / "symbolic-link").c_str()), 0);
  WriteFileBytes(dir_ / "plain", plain_);
  WriteFileBytes(dir_ / "cipher", EncryptedBytes(plain_));
  using Guarded =
      Failure (*)(const char*, const char*, const std::uint8_t[16], const platform::FileIdentity&);
  const std::pair<Guarded, const char*> directions[] = {{&EncryptFileWithKeyFile, "plain"},
                                                        {&DecryptFileWithKeyFile, "cipher"}};
  for (const auto& [transform, source] : directions) {
    for (const std::string& destination :
         {key_file, dir_ / "hard-link", dir_ / "symbolic-link", dir_ / "./the.key"}) {
      SCOPED_TRACE(std::string(source) + " into " + destination);
      const Failure failure =
          transform((dir_ / source).c_str(), destination.c_str(), kStreamKey, key_identity);
      EXPECT_EQ(failure.step, FailureStep::KeyFile);
      EXPECT_EQ(failure.file, FileRole::Destination);
      EXPECT_EQ(ReadFileBytes(key_file), keep_);
    }
    // Any other destination is written as usual.
    EXPECT_TRUE(
        transform((dir_ / source).c_str(), (dir_ / "out").c_str(), kStreamKey, key_identity).ok());
  }
  // Both directions wrote to "out", encryption first. The 14 plain bytes of the decryption must
  // have fully replaced the 17 bytes before them.
  EXPECT_EQ(ReadFileBytes(dir_ / "out"), plain_);
}

// A FIFO without a partner: as the source it is refused as no regular file,
// as the destination it cannot be opened; neither waits.
TEST_F(FilesTest, FifosAreRefusedWithoutWaiting) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  WriteFileBytes(dir_ / "plain", plain_);
  for (const Direction& direction : kDirections) {
    SCOPED_TRACE(direction.name);
    // A plain blocking open of a FIFO for reading waits for a writer. None ever comes here, so
    // such an open would hang the test rather than fail it.
    Failure failure = direction.transform(fifo.c_str(), (dir_ / "out").c_str(), kStreamKey);
    EXPECT_EQ(failure.step, FailureStep::Open);
    EXPECT_EQ(failure.file, FileRole::Source);
    EXPECT_EQ(failure.system_error, EINVAL);
    EXPECT_FALSE(FileExists(dir_ / "out"));
    failure = direction.transform((dir_ / "plain").c_str(), fifo.c_str(), kStreamKey);
    EXPECT_EQ(failure.step, FailureStep::Open);
    EXPECT_EQ(failure.file, FileRole::Destination);
    // ENXIO is what a non-blocking open for writing gives when the FIFO has no reader. A blocking
    // open would wait.
    EXPECT_EQ(failure.system_error, ENXIO);
  }
}

// A host thread keeps switching the destination's name between a link to
// another file and a link to the source while calls run: whatever the name
// points to when the call opens it, the source keeps its bytes. Bounded by
// time and by calls, whichever ends first.
TEST_F(FilesTest, DestinationSwitchedToTheSourceDuringCallsNeverTouchesIt) {
  constexpr auto kDuration = std::chrono::seconds(2);
  constexpr int kCalls = 20000;
  struct Case {
    const char* name;
    int (*make_link)(const char*, const char*);
  };
  const Case cases[] = {{"symbolic links", &symlink}, {"hard links", &link}};
  // 4101 bytes, whose encryption has 8 * 513 + 1 = 4105. Truncating the source or writing a full
  // encryption over it therefore changes its size, which the cheap check after each call can see.
  Bytes source(4096 + 5);
  for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<std::uint8_t>(i * 13 + 1);
  const std::string file = dir_ / "source";
  const std::string other = dir_ / "other";
  const std::string destination = dir_ / "destination";
  const std::string staged = dir_ / "staged";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(file, source);
    WriteFileBytes(other, keep_);
    std::atomic<bool> stop{false};
    // Until this thread is joined, the test must not return early: destroying a joinable thread
    // ends the program. That is why the loop below uses ADD_FAILURE and no ASSERT.
    std::thread switcher([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        for (const std::string* target : {&other, &file}) {
          // Neither link function replaces an existing name, so a leftover has to go first. The
          // rename then swaps the destination in one step, without a moment in which the name is
          // absent.
          unlink(staged.c_str());
          if (c.make_link(target->c_str(), staged.c_str()) == 0) {
            rename(staged.c_str(), destination.c_str());
          }
        }
      }
    });
    int calls = 0;
    int refused = 0;
    int written = 0;
    bool intact = true;
    const auto end = std::chrono::steady_clock::now() + kDuration;
    // Stopping at the first damage lets the message below name the call after which it was seen.
    while (calls < kCalls && std::chrono::steady_clock::now() < end && intact) {
      ++calls;
      const Failure failure = EncryptFile(file.c_str(), destination.c_str(), kStreamKey);
      if (failure.ok()) {
        ++written;
      } else if (failure.step == FailureStep::SameFile) {
        ++refused;
      } else {
        ADD_FAILURE() << "call " << calls << ": step " << static_cast<int>(failure.step)
                      << ", errno " << failure.system_error;
      }
      struct stat status;
      intact = stat(file.c_str(), &status) == 0 &&
               static_cast<std::size_t>(status.st_size) == source.size();
    }
    stop = true;
    switcher.join();
    // How often each outcome occurs depends on timing, so the counts are printed and not checked.
    std::printf("%s: %d calls, %d written, %d refused as the same file\n", c.name, calls, written,
                refused);
    EXPECT_TRUE(intact) << "the source was cut after " << calls << " calls";
    EXPECT_EQ(ReadFileBytes(file), source);
    // The next kind of link starts without names left over from this one.
    unlink(destination.c_str());
    unlink(staged.c_str());
  }
}

// A file that holds fewer bytes than its length says (as one that shrinks
// while it is read): sysfs attributes report 4096 bytes and hold a few.
TEST_F(FilesTest, SourceEndingBeforeItsLengthIsAReadFailure) {
  const char* const attribute = "/sys/devices/system/cpu/online";
  struct stat status;
  if (stat(attribute, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size != 4096) {
    GTEST_SKIP() << attribute << " is not a 4096-byte sysfs attribute here";
  }
  const auto content = ReadFileBytes(attribute);
  ASSERT_TRUE(content.has_value());
  ASSERT_LT(content->size(), 4096u);
  for (const Direction& direction : kDirections) {
    SCOPED_TRACE(direction.name);
    const Failure failure = direction.transform(attribute, (dir_ / "out").c_str(), kStreamKey);
    EXPECT_EQ(failure.step, FailureStep::Read);
    EXPECT_EQ(failure.file, FileRole::Source);
    // The read itself reports a plain end of file, not an error. ENODATA comes from comparing the
    // bytes received with the length, so a shortened source is not taken for a complete one.
    EXPECT_EQ(failure.system_error, ENODATA);
  }
}

TEST_F(FilesTest, BadTrailerOnDiskKeepsTheBlocksBeforeIt) {
  Bytes encrypted = EncryptedBytes(plain_);  // 14 bytes: two blocks, then "6"
  ASSERT_EQ(encrypted.size(), 17u);
  // Valid trailers are '0' to '7'. The trailer says how many bytes of the last block count, so
  // that block cannot be written before the trailer is accepted: of 14 plain bytes the first 8
  // remain.
  encrypted.back() = '9';
  WriteFileBytes(dir_ / "cipher", encrypted);
  const Failure failure =
      DecryptFile((dir_ / "cipher").c_str(), (dir_ / "out").c_str(), kStreamKey);
  EXPECT_EQ(failure.step, FailureStep::BadTrailer);
  EXPECT_EQ(ReadFileBytes(dir_ / "out"), Bytes(plain_.begin(), plain_.begin() + 8));
}

}  // namespace
}  // namespace quorvel::test
