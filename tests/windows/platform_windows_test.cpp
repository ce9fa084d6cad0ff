// The Windows platform layer: file identity, stream sharing, 64-bit
// lengths and the module path, on the real run-time library and file system.
#include <windows.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "support/scratch_dir.h"

namespace quorvel::platform {
namespace {

// Checks the file functions against the real file system, mostly by setting what they report
// beside direct Win32 calls or a second handle on the same file. The fixture gives each test a
// folder of its own under the temporary directory, and tests fill it through Make, which records
// each path for TearDown to delete. A file created in any other way must be put in files_ by the
// test, or the folder stays behind. Where an error code is checked, errno is cleared just before
// the call, so a stale value cannot pass. The two tests at the end need no files and do without
// the fixture.
class PlatformWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    // The process id keeps concurrent runs apart, the test name the tests of one run.
    // CreateDirectoryA fails on an existing folder, so a leftover stops the test instead of mixing
    // into it.
    folder_ = std::string(temp) + "quorvel-platform-" + std::to_string(GetCurrentProcessId()) +
              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    ASSERT_TRUE(CreateDirectoryA(folder_.c_str(), nullptr));
    // Added only after the folder exists, so that file names can be appended directly.
    folder_ += "\\";
  }
  void TearDown() override {
    for (const std::string& file : files_) {
      // DeleteFileA refuses a read-only file, so the attributes are reset first. RemoveDirectoryA
      // below removes only an empty folder.
      SetFileAttributesA(file.c_str(), FILE_ATTRIBUTE_NORMAL);
      DeleteFileA(file.c_str());
    }
    RemoveDirectoryA(folder_.c_str());
  }

  std::string Make(const std::string& name, const std::string& content) {
    const std::string path = folder_ + name;
    std::FILE* file = std::fopen(path.c_str(), "wb");
    // EXPECT, not ASSERT: a fatal assertion needs a function returning void. After a failure the
    // path is still recorded and returned, and the test goes on.
    EXPECT_NE(file, nullptr);
    if (file != nullptr) {
      std::fwrite(content.data(), 1, content.size(), file);
      std::fclose(file);
    }
    files_.push_back(path);
    return path;
  }

  std::string folder_;
  std::vector<std::string> files_;
};

TEST_F(PlatformWindows, IdentityIsTheSameForEverySpellingOfOneFile) {
  const std::string path = Make("Same.bin", "one");
  // Holds the same bytes as Same.bin, so an identity drawn from the content would fail the last
  // check.
  const std::string other = Make("other.bin", "one");
  FileIdentity identity;
  ASSERT_TRUE(IdentifyFile(path.c_str(), &identity));

  std::string forward = path;
  for (char& c : forward) c = c == '\\' ? '/' : c;
  std::string upper = path;
  CharUpperA(upper.data());
  // The search starts at size() - 2 to step over the trailing separator. With folder_ "C:\T\q-1\"
  // it finds the one before "q-1\", and the result is "C:\T\q-1\.\..\q-1\Same.bin".
  const std::string dotted = folder_ + ".\\..\\" +
                             folder_.substr(folder_.find_last_of('\\', folder_.size() - 2) + 1) +
                             "Same.bin";
  for (const std::string& spelling : {forward, upper, dotted}) {
    SCOPED_TRACE(spelling);
    FileIdentity same;
    ASSERT_TRUE(IdentifyFile(spelling.c_str(), &same));
    EXPECT_EQ(same, identity);
  }
  // A relative name, from the file's folder.
  char current[MAX_PATH];
  GetCurrentDirectoryA(MAX_PATH, current);
  ASSERT_TRUE(SetCurrentDirectoryA(folder_.c_str()));
  FileIdentity relative;
  // The result is kept and asserted only after the old directory is back: a failed ASSERT leaves
  // the test at once, and Windows does not remove a folder that is a process's current directory.
  const bool found = IdentifyFile("same.BIN", &relative);
  SetCurrentDirectoryA(current);
  ASSERT_TRUE(found);
  EXPECT_EQ(relative, identity);

  FileIdentity different;
  ASSERT_TRUE(IdentifyFile(other.c_str(), &different));
  EXPECT_NE(different, identity);
}

TEST_F(PlatformWindows, IdentityOfWhatIsNotThereFailsWithErrno) {
  FileIdentity identity;
  // Windows has separate error codes for a missing file and a missing folder on the way to it;
  // both must arrive as ENOENT.
  const struct {
    const char* what;
    std::string path;
    int error;
  } cases[] = {
      {"missing file", folder_ + "missing.bin", ENOENT},
      {"missing folder", folder_ + "no-such\\file.bin", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    errno = 0;
    EXPECT_FALSE(IdentifyFile(c.path.c_str(), &identity));
    EXPECT_EQ(errno, c.error);
  }
  errno = 0;
  EXPECT_FALSE(IdentifyFile(nullptr, &identity));
  EXPECT_EQ(errno, EINVAL);
  // A folder has an identity too (the same-file check needs no special case).
  EXPECT_TRUE(IdentifyFile(folder_.c_str(), &identity));
}

TEST_F(PlatformWindows, StreamsShareReadingAndWritingButNotDeletion) {
  const std::string path = Make("shared.bin", "shared");
  for (const char* mode : {"rb", "wb"}) {
    SCOPED_TRACE(mode);
    // Stays open to the end of the loop body, since sharing is checked against open handles:
    // deletion is refused while a handle without FILE_SHARE_DELETE exists.
    std::FILE* stream = OpenStream(path.c_str(), mode);
    ASSERT_NE(stream, nullptr);
    // Another process may read and write the file meanwhile...
    HANDLE other =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    std::FILE* second = OpenStream(path.c_str(), "rb");
    EXPECT_NE(second, nullptr);
    if (second != nullptr) std::fclose(second);
    // ...but not delete it.
    EXPECT_FALSE(DeleteFileA(path.c_str()));
    // Must come before the next mode and before TearDown, whose DeleteFileA would fail like the
    // one above.
    std::fclose(stream);
  }
}

TEST_F(PlatformWindows, OpenFailuresSetErrno) {
  errno = 0;
  EXPECT_EQ(OpenStream(nullptr, "rb"), nullptr);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(OpenStream((folder_ + "missing.bin").c_str(), "rb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  // Writing creates a missing file, so only a missing folder makes this mode fail with ENOENT.
  EXPECT_EQ(OpenStream((folder_ + "no-such\\x.bin").c_str(), "wb"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  for (const char* mode : {"rb", "wb"}) {
    errno = 0;
    EXPECT_EQ(OpenStream(folder_.c_str(), mode), nullptr);
    EXPECT_EQ(errno, EISDIR) << mode;
  }
}

TEST_F(PlatformWindows, FileLengthIs64Bit) {
  const std::string path = Make("sparse.bin", "0123456789");
  // Past 4 GiB, so that a 32-bit length would wrap.
  const std::uint64_t big = (std::uint64_t{5} << 30) + 13;
  // Share mode 0 shuts out every other open, so this handle has to be closed before OpenForReading
  // below. The length to set is 5368709133; cut to 32 bits it would read 1073741837.
  HANDLE handle = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(handle, INVALID_HANDLE_VALUE);
  DWORD returned = 0;
  // The result is ignored: without sparse support the file takes real space, and if that is
  // lacking the growth fails and the test is skipped.
  DeviceIoControl(handle, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER end;
  end.QuadPart = static_cast<LONGLONG>(big);
  // SetEndOfFile cuts or extends at the current file pointer, so the pointer has to be moved
  // first.
  const bool grown = SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
  CloseHandle(handle);
  if (!grown) {
    GTEST_SKIP() << "no room for a sparse file of " << big << " bytes";
  }

  File file;
  ASSERT_TRUE(file.OpenForReading(path.c_str()));
  std::uint64_t length = 0;
  EXPECT_TRUE(file.Length(&length));
  EXPECT_EQ(length, big);
}

// Opening for writing keeps the file as it is until it is known and cut on
// purpose: identity and length are taken on the handle first.
TEST_F(PlatformWindows, FileOpenedForWritingIsCutOnlyByTruncate) {
  const std::string path = Make("kept.bin", "keep me");
  FileIdentity by_name;
  ASSERT_TRUE(IdentifyFile(path.c_str(), &by_name));
  File file;
  ASSERT_TRUE(file.OpenForWriting(path.c_str()));
  // Reads through a second open while the first is held, which shows both that opening cut nothing
  // and that readers are let in.
  EXPECT_EQ(test::ReadFile(path), "keep me");
  FileIdentity by_handle;
  ASSERT_TRUE(file.Identify(&by_handle));
  EXPECT_EQ(by_handle, by_name);
  EXPECT_TRUE(file.IsRegular());
  std::uint64_t length = 0;
  ASSERT_TRUE(file.Length(&length));
  EXPECT_EQ(length, 7u);
  ASSERT_TRUE(file.Truncate());
  ASSERT_TRUE(file.Length(&length));
  EXPECT_EQ(length, 0u);
  // The final content "new", with nothing before it, shows that writing starts at offset 0 after
  // the cut.
  ASSERT_TRUE(file.Write("new", 3));
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(test::ReadFile(path), "new");

  // A missing file is created, empty.
  const std::string fresh = folder_ + "fresh.bin";
  // Recorded before the file exists, so that TearDown deletes it even if an assertion below ends
  // the test.
  files_.push_back(fresh);
  File created;
  ASSERT_TRUE(created.OpenForWriting(fresh.c_str()));
  ASSERT_TRUE(created.Length(&length));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(created.Close());
  EXPECT_EQ(test::ReadFile(fresh), "");
}

TEST_F(PlatformWindows, FileReadsToTheEndAndIdentifiesWhatItOpened) {
  const std::string path = Make("read.bin", "0123456789");
  File file;
  ASSERT_TRUE(file.OpenForReading(path.c_str()));
  FileIdentity by_name;
  FileIdentity by_handle;
  ASSERT_TRUE(IdentifyFile(path.c_str(), &by_name));
  ASSERT_TRUE(file.Identify(&by_handle));
  EXPECT_EQ(by_handle, by_name);
  char buffer[16];
  std::size_t got = 0;
  // The ten bytes arrive as 4, then 6 although 16 are asked for, then 0. A short read and the end
  // of the file both count as success; only the count tells them apart.
  ASSERT_TRUE(file.Read(buffer, 4, &got));
  EXPECT_EQ(std::string(buffer, got), "0123");
  ASSERT_TRUE(file.Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "456789");
  ASSERT_TRUE(file.Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(got, 0u);
  // Another file has another identity.
  const std::string other = Make("other.bin", "0123456789");
  File second;
  ASSERT_TRUE(second.OpenForReading(other.c_str()));
  FileIdentity other_identity;
  ASSERT_TRUE(second.Identify(&other_identity));
  EXPECT_NE(other_identity, by_handle);
}

TEST_F(PlatformWindows, FilesShareReadingAndWritingButNotDeletion) {
  const std::string path = Make("shared-file.bin", "shared");
  for (const bool writing : {false, true}) {
    SCOPED_TRACE(writing ? "writing" : "reading");
    File file;
    ASSERT_TRUE(writing ? file.OpenForWriting(path.c_str()) : file.OpenForReading(path.c_str()));
    HANDLE other =
        CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(other, INVALID_HANDLE_VALUE) << GetLastError();
    if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    File second;
    EXPECT_TRUE(second.OpenForWriting(path.c_str()));
    EXPECT_FALSE(DeleteFileA(path.c_str()));
  }
  // Three opens for writing, one in the first round and two in the second, have left the content
  // whole, as none of them called Truncate.
  EXPECT_EQ(test::ReadFile(path), "shared");
}

TEST_F(PlatformWindows, FileOpenFailuresAndDevices) {
  struct Case {
    const char* what;
    std::string path;
    int error;
    bool writing_fails;  // false: opening for writing creates it
  };
  const Case cases[] = {
      {"missing file", folder_ + "missing.bin", ENOENT, false},
      {"missing folder", folder_ + "no-such\\x.bin", ENOENT, true},
      {"folder", folder_, EISDIR, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    File file;
    errno = 0;
    EXPECT_FALSE(file.OpenForReading(c.path.c_str()));
    EXPECT_EQ(errno, c.error);
    // For the missing file, writing is not tried: it would create a file that TearDown does not
    // know and that the attribute check below expects to be absent.
    if (c.writing_fails) {
      errno = 0;
      EXPECT_FALSE(file.OpenForWriting(c.path.c_str()));
      EXPECT_EQ(errno, c.error);
    }
  }
  File file;
  errno = 0;
  EXPECT_FALSE(file.OpenForReading(nullptr));
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_FALSE(file.OpenForWriting(nullptr));
  EXPECT_EQ(errno, EINVAL);
  // The failed open for reading must not have created the file.
  EXPECT_EQ(GetFileAttributesA((folder_ + "missing.bin").c_str()), INVALID_FILE_ATTRIBUTES);

  // A device opens, is no regular file, and takes what is written.
  File device;
  ASSERT_TRUE(device.OpenForWriting("NUL"));
  errno = 0;
  EXPECT_FALSE(device.IsRegular());
  EXPECT_EQ(errno, EINVAL);
  EXPECT_TRUE(device.Write("nothing", 7));
  EXPECT_TRUE(device.Close());
}

// Flush puts a disk file on stable storage and leaves everything else
// alone: NUL is not flushed, and neither is a pipe, whose FlushFileBuffers
// would wait until its reader had read everything (here nobody reads).
TEST_F(PlatformWindows, FlushFlushesDiskFilesOnly) {
  const std::string path = Make("flushed.bin", "");
  File file;
  ASSERT_TRUE(file.OpenForWriting(path.c_str()));
  ASSERT_TRUE(file.Write("durable", 7));
  EXPECT_TRUE(file.Flush());
  EXPECT_TRUE(file.Close());
  EXPECT_EQ(test::ReadFile(path), "durable");

  File device;
  ASSERT_TRUE(device.OpenForWriting("NUL"));
  ASSERT_TRUE(device.Write("nothing", 7));
  EXPECT_TRUE(device.Flush());
  EXPECT_TRUE(device.Close());

  const std::string pipe_name =
      "\\\\.\\pipe\\quorvel-flush-" + std::to_string(GetCurrentProcessId());
  // The server end only reads, and its buffer of 4096 bytes takes the six written below, so Write
  // can finish with no reader. A client can connect as soon as the instance exists, without
  // ConnectNamedPipe. If Flush did wait for the reader, the test would hang here rather than fail.
  HANDLE server = CreateNamedPipeA(pipe_name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
  File pipe;
  ASSERT_TRUE(pipe.OpenForWriting(pipe_name.c_str()));
  ASSERT_TRUE(pipe.Write("unread", 6));
  EXPECT_TRUE(pipe.Flush());  // returns at once: the bytes are still unread
  EXPECT_TRUE(pipe.Close());
  CloseHandle(server);

  // Never opened, so there is no handle to flush: an error, unlike the device and the pipe, where
  // skipping the flush is a success.
  File closed;
  errno = 0;
  EXPECT_FALSE(closed.Flush());
  EXPECT_EQ(errno, EBADF);
}

TEST(PlatformWindowsEnvironment, ReadsTheProcesssOwnEnvironment) {
  const char* name = "QUORVEL_PLATFORM_TEST_VARIABLE";
  const std::string long_value(1000, 'v');
  // An empty value must count as found. GetEnvironmentVariableA returns 0 for an empty and for a
  // missing variable alike, and only the last error separates them. The 1000-character value
  // catches a short fixed buffer. The removal comes last, so the variable does not outlive the
  // test.
  const struct {
    const char* set;  // nullptr: removed
    bool found;
    std::string value;
  } cases[] = {
      {"short", true, "short"},
      {long_value.c_str(), true, long_value},
      {"", true, ""},
      {nullptr, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set != nullptr ? c.set : "(removed)");
    // SetEnvironmentVariableA, not the run-time library's copy of it.
    ASSERT_TRUE(SetEnvironmentVariableA(name, c.set) || c.set == nullptr);
    // Not empty at the start, so that the "" case passes only if the call really stores the empty
    // value.
    std::string value = "untouched";
    EXPECT_EQ(EnvironmentValue(name, &value), c.found);
    // When the variable is missing, what value then holds is left open.
    if (c.found) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(PlatformWindowsModule, PathIsTheLoadersNameOfTheModuleHoldingTheCode) {
  // Linked into this program, the code's module is the program itself.
  char program[MAX_PATH];
  // A null module handle means the program's own executable. The returned length leaves out the
  // terminating null, so it serves as the string's length below.
  const DWORD length = GetModuleFileNameA(nullptr, program, MAX_PATH);
  EXPECT_EQ(ModulePath(), std::string(program, length));
  EXPECT_EQ(ModuleNamingRule(), ModuleNaming::Windows);
}

}  // namespace
}  // namespace quorvel::platform
