// The pair of endpoints one file's work runs between: the kind of output a
// destination is, decided on what was opened; Close committing with the
// source's attributes or discarding; --rm only after a file output of the
// file that was read. And the data chain between the two descriptors, the
// same bytes inline and threaded.
#include "endpoints.h"
#include "data_chain.h"
#include "filecrypt/files.h"
#include "rekey_channel.h"
#include "report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/cli_test_support.h"

namespace quorvel::cli {
namespace {

using test::FileExists;
using test::PatternBytes;
using test::ReadFile;
using test::ScratchDir;
using test::WriteFile;

// A source opened from `path` as typed, or the test fails.
void OpenTyped(const std::string& path, Source& source) {
  std::string messages;
  CapturedMessages capture(&messages);
  ASSERT_TRUE(OpenSource(path, source)) << messages;
}

TEST(Output, ItsKindIsDecidedOnWhatWasOpenedNotOnTheName) {
  ScratchDir dir;
  WriteFile(dir / "plain", "plain");
  WriteFile(dir / "existing", "old");
  ASSERT_EQ(symlink("/dev/null", (dir / "null-link").c_str()), 0);
  const int other = open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  struct Case {
    std::string destination;
    bool force;
    bool opens;
    OutputKind kind;
  };
  const std::vector<Case> cases{
      {"-", false, true, OutputKind::StandardOutput},
      {"/dev/stdout", false, true, OutputKind::StandardOutput},
      {"/proc/self/fd/1", false, true, OutputKind::StandardOutput},
      {"/dev/fd/" + std::to_string(other), false, true, OutputKind::Descriptor},
      {"/dev/null", false, true, OutputKind::Device},
      {dir / "null-link", false, true, OutputKind::Device},
      {dir / "new", false, true, OutputKind::File},
      {dir / "existing", true, true, OutputKind::File},
      {dir / "existing", false, false, OutputKind::File},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.destination);
    Source source;
    OpenTyped(dir / "plain", source);
    DestinationRules rules;
    rules.force = c.force;
    Output output;
    std::string messages;
    CapturedMessages capture(&messages);
    ASSERT_EQ(OpenOutput(c.destination, source, rules, &output), c.opens) << messages;
    if (!c.opens) continue;
    EXPECT_EQ(output.kind(), c.kind);
    EXPECT_EQ(output.direct(), c.kind != OutputKind::File);
    if (c.kind == OutputKind::StandardOutput) {
      EXPECT_EQ(output.fd(), STDOUT_FILENO);
    }
    EXPECT_GE(fcntl(output.fd(), F_GETFD), 0) << "an open descriptor";
  }
  close(other);
  // Nothing was committed: no file output was closed.
  EXPECT_FALSE(FileExists(dir / "new"));
  EXPECT_EQ(ReadFile(dir / "existing"), "old");
}

// A resolved entry is opened as it was found: one swapped for a link
// meanwhile is not followed, and a typed link is followed to its file (under
// the link rule) and known to be one.
TEST(Source, AnEntryIsNeverFollowedWhenItBecameALink) {
  ScratchDir dir;
  WriteFile(dir / "a", "the file");
  WriteFile(dir / "elsewhere", "another file");
  std::string messages;
  CapturedMessages capture(&messages);
  Location where;
  ASSERT_TRUE(ResolveSource(dir / "a", &where)) << messages;
  EXPECT_FALSE(where.through_link);
  ASSERT_EQ(unlink((dir / "a").c_str()), 0);
  ASSERT_EQ(symlink("elsewhere", (dir / "a").c_str()), 0);
  Source swapped;
  EXPECT_FALSE(OpenSourceAt(where, swapped, false));
  EXPECT_EQ(messages,
            "quorvel: cannot open '" + (dir / "a") + "': Too many levels of symbolic links\n");

  messages.clear();
  Location typed;
  ASSERT_TRUE(ResolveSource(dir / "a", &typed)) << messages;
  EXPECT_TRUE(typed.through_link);
  EXPECT_EQ(typed.entry.name, "elsewhere");
  Source followed;
  ASSERT_TRUE(OpenSourceAt(typed, followed, false)) << messages;
  EXPECT_EQ(followed.size, std::optional<std::uint64_t>(12));
  ASSERT_TRUE(followed.original.has_value());
  EXPECT_TRUE(followed.original->through_link);
}

// Opens dir/a as the source and dir/a.enc (or `destination`) as the output,
// writes `data` to the output, changes the source as `change` says, and
// closes with --rm: whether it succeeded, and what it said.
struct Closed {
  bool ok;
  std::string messages;
};
Closed CloseWithRemove(const std::string& source_path, const std::string& destination,
                       const std::string& data, void (*change)(const std::string&)) {
  Endpoints pair;
  Closed closed{false, {}};
  CapturedMessages capture(&closed.messages);
  if (!OpenSource(source_path, pair.source)) return closed;
  if (!OpenOutput(destination, pair.source, DestinationRules{}, &pair.output)) return closed;
  if (write(pair.output.fd(), data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    return closed;
  }
  if (change != nullptr) change(source_path);
  CloseRules rules;
  rules.remove_original = true;
  closed.ok = pair.Close(true, rules);
  return closed;
}

TEST(Endpoints, CloseRemovesTheOriginalOnlyAfterAFileOutputOfTheFileThatWasRead) {
  ScratchDir dir;
  const std::string a = dir / "a";
  const int other = open((dir / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  struct Case {
    const char* what;
    std::string destination;
    void (*change)(const std::string&);
    bool removed;
    std::string message;
  };
  const std::vector<Case> cases{
      {"a file", dir / "a.enc", nullptr, true, ""},
      {"a device", "/dev/null", nullptr, false, ""},
      {"another descriptor", "/dev/fd/" + std::to_string(other), nullptr, false, ""},
      {"a file, the original grown", dir / "a.enc",
       [](const std::string& path) { WriteFile(path, "the original, longer"); }, false,
       "quorvel: not removing '" + a + "': it changed since it was read (size or times differ)\n"},
      {"a file, the original gone", dir / "a.enc",
       [](const std::string& path) { ASSERT_EQ(unlink(path.c_str()), 0); }, false,
       "quorvel: cannot remove '" + a + "': No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(a, "the original");
    unlink((dir / "a.enc").c_str());
    const Closed closed = CloseWithRemove(a, c.destination, "output", c.change);
    EXPECT_EQ(closed.ok, c.message.empty());
    EXPECT_EQ(closed.messages, c.message);
    if (c.change == nullptr) {
      EXPECT_EQ(FileExists(a), !c.removed);
    }
    if (c.destination == dir / "a.enc") {
      EXPECT_EQ(ReadFile(dir / "a.enc"), "output");
    }
  }
  close(other);
}

TEST(Endpoints, CloseWithoutSuccessLeavesNothingAndTheOriginal) {
  ScratchDir dir;
  WriteFile(dir / "a", "the original");
  Endpoints pair;
  OpenTyped(dir / "a", pair.source);
  ASSERT_TRUE(OpenOutput(dir / "a.enc", pair.source, DestinationRules{}, &pair.output));
  ASSERT_EQ(write(pair.output.fd(), "x", 1), 1);
  EXPECT_FALSE(pair.Close(false, CloseRules{.keep = {}, .remove_original = true, .key_files = {}}));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a"});
}

TEST(DataChain, GivesTheSameBytesInlineAndThreadedAndReportsAFailedWrite) {
  ScratchDir dir;
  const std::string data = PatternBytes(3 * 1024 * 1024 + 5, 7);
  WriteFile(dir / "in", data);
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "inline");
    for (const bool writable : {true, false}) {
      SCOPED_TRACE(writable ? "writable" : "read-only destination");
      const int in = open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
      const int out = open((dir / "out").c_str(),
                           (writable ? O_WRONLY : O_RDONLY) | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(in, 0);
      ASSERT_GE(out, 0);
      int write_error = 0;
      int stop_error = 0;
      {
        // One byte more than the file holds is never read: the length
        // measured at the open.
        DataChain chain(in, data.size(), out, ChainSettings{1024 * 1024, threaded, false});
        EXPECT_EQ(chain.threaded(), threaded);
        std::vector<std::uint8_t> buffer(100 * 1000);
        for (;;) {
          int read_error = 0;
          const std::size_t got = chain.reader().Read(buffer.data(), buffer.size(), &read_error);
          ASSERT_EQ(read_error, 0);
          if (got == 0) break;
          if (!chain.writer().Write(buffer.data(), got, &write_error)) break;
        }
        if (write_error == 0) chain.writer().Finish(&write_error);
        stop_error = chain.Stop();
      }
      close(in);
      close(out);
      if (writable) {
        EXPECT_EQ(write_error, 0);
        EXPECT_EQ(stop_error, 0);
        EXPECT_EQ(ReadFile(dir / "out"), data);
      } else {
        // Inline the write fails at once; threaded at the latest by Stop.
        EXPECT_EQ(threaded ? stop_error : write_error, EBADF);
      }
    }
  }
}

// The chain as a rekey uses it: its reader decrypted under the old key on
// one thread into a channel of plain text, encrypted under the new key from
// the channel into its writer on another; the same bytes as encrypting the
// plain text under the new key, threaded or not.
TEST(DataChain, CarriesADecryptThenEncryptChainOnTwoThreads) {
  ScratchDir dir;
  const std::uint8_t new_key[16] = {0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10,
                                    0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  const std::string plain = PatternBytes(2 * 1024 * 1024 + 3, 9);
  WriteFile(dir / "plain", plain);
  ASSERT_TRUE(EncryptFile((dir / "plain").c_str(), (dir / "old").c_str(), test::kKey).ok());
  ASSERT_TRUE(EncryptFile((dir / "plain").c_str(), (dir / "expected").c_str(), new_key).ok());
  const std::string old_cipher = ReadFile(dir / "old");
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "inline");
    const int in = open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC);
    const int out = open((dir / "new").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(in, 0);
    ASSERT_GE(out, 0);
    Failure decrypted, encrypted;
    int stop_error = 0;
    {
      DataChain chain(in, old_cipher.size(), out, ChainSettings{1024 * 1024, threaded, false});
      PlainChannel channel(64 * 1024);
      std::thread decrypting([&] {
        decrypted = DecryptStream(chain.reader(), channel, test::kKey);
        if (!decrypted.ok()) channel.Fail(EIO);
      });
      encrypted = EncryptStream(channel, chain.writer(), new_key);
      if (!encrypted.ok()) channel.Cancel();
      decrypting.join();
      stop_error = chain.Stop();
    }
    close(in);
    close(out);
    EXPECT_TRUE(decrypted.ok());
    EXPECT_TRUE(encrypted.ok());
    EXPECT_EQ(stop_error, 0);
    EXPECT_EQ(ReadFile(dir / "new"), ReadFile(dir / "expected"));
  }
}

}  // namespace
}  // namespace quorvel::cli
