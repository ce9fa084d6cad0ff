// The library's two functions as a host sees them, through libquorvel.so:
// results exactly 1 or 0, one text per failure and none on success, under
// the caption of the library's file name, and what stays on disk.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <locale.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "quorvel.h"
#include "support/child_process.h"
#include "support/scratch_dir.h"
#include "support/stderr_capture.h"

namespace quorvel::test {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Function = QuorvelResult (*)(const char*, const char*, std::uint32_t);

// Mixes upper and lower case and ends with CR LF, so each successful call also shows that the
// library accepts these.
const char kKeyText[] = "0123456789ABCDEF1032547698badcfe\r\n";
// The Chinese source-open text as the C locale shows it: converted to UTF-8.
const std::string kChineseUtf8 =
    "\xE6\x89\x93\xE5\xBC\x80\xE6\xBA\x90\xE6\x96\x87\xE4\xBB\xB6\xE5\xA4\xB1\xE8\xB4\xA5!\n";
// The file names inside these texts are fixed wording, not files of the tests. kPem is expected
// when encryption cannot open its destination or decryption its source, kPrm when decryption
// cannot open its destination, and kWrite when the destination opens but writing to it fails.
const std::string kPem = "Sorry,read public.pem file failure!\n";
const std::string kPrm = "Sorry,read public.prm file failure!\n";
const std::string kWrite = "Sorry,write privateencBuf.txt failure!\n";
const std::string kSame = "Sorry,source and destination are the same file!\n";
const std::string kTrailer = "Sorry,bad trailer byte: the source is not an encrypted file!\n";
const std::string kKeyFileDestination = "Sorry,destination is the key file!\n";

// Gives each test a fresh folder with a key file, a 17-byte plain file and its encryption. The
// cipher file is made by the library itself, so comparing with it shows that results repeat, not
// that they are right; the decryptions back to the plain file complete the proof.
class ExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileText(dir_ / "quorvel.key", kKeyText);
    // The environment belongs to the whole process. Setting it here again also undoes what an
    // earlier test pointed it at.
    setenv("QUORVEL_KEY_FILE", (dir_ / "quorvel.key").c_str(), 1);
    WriteFileText(dir_ / "plain", "Seventeen bytes!!");
    // Stops the test at once, since the decryption cases need a valid encrypted file.
    ASSERT_EQ(Call(&QuorvelEncrypt, dir_ / "plain", dir_ / "cipher").first, 1);
  }
  void TearDown() override { unsetenv("QUORVEL_KEY_FILE"); }

  // The result byte and everything the call wrote to standard error.
  static std::pair<int, std::string> Call(Function function, const std::string& source,
                                          const std::string& destination,
                                          std::uint32_t reserved = 0) {
    return CallRaw(function, source.c_str(), destination.c_str(), reserved);
  }
  // Takes raw pointers so that a null path can reach the library, which a std::string could not
  // carry.
  static std::pair<int, std::string> CallRaw(Function function, const char* source,
                                             const char* destination, std::uint32_t reserved = 0) {
    StderrCapture capture;
    const QuorvelResult result = function(source, destination, reserved);
    // Finish runs before the pair is returned, so standard error is restored by the time an
    // assertion has something to print.
    return {result, capture.Finish()};
  }

  ScratchDir dir_;
};

TEST_F(ExportsTest, SuccessReturnsExactlyOneAndShowsNothing) {
  // The reserved argument must change neither the result nor a byte of the output, whatever bits
  // it has set.
  for (const std::uint32_t reserved : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu}) {
    SCOPED_TRACE(reserved);
    EXPECT_EQ(Call(&QuorvelEncrypt, dir_ / "plain", dir_ / "again", reserved),
              std::make_pair(1, std::string()));
    // Holds only because encryption depends on nothing but the data and the key: the same input
    // gives the same bytes.
    EXPECT_EQ(ReadFileBytes(dir_ / "again"), ReadFileBytes(dir_ / "cipher"));
    EXPECT_EQ(Call(&QuorvelDecrypt, dir_ / "again", dir_ / "back", reserved),
              std::make_pair(1, std::string()));
    EXPECT_EQ(ReadFileBytes(dir_ / "back"), ReadFileBytes(dir_ / "plain"));
  }
  // 17 bytes take three blocks, 24 bytes, and the trailer makes 25.
  EXPECT_EQ(ReadFileBytes(dir_ / "cipher")->size(), 25u);
}

// Every failure: result exactly 0, exactly one text under the caption, and
// what is left on disk.
TEST_F(ExportsTest, EachFailureShowsItsOneTextAndLeavesTheFilesAsDescribed) {
  ASSERT_EQ(mkdir((dir_ / "folder").c_str(), 0700), 0);
  Bytes bad_trailer = *ReadFileBytes(dir_ / "cipher");
  bad_trailer.back() = 'Z';
  WriteFileBytes(dir_ / "bad-trailer", bad_trailer);
  ASSERT_EQ(symlink((dir_ / "plain").c_str(), (dir_ / "link").c_str()), 0);
  const bool have_full = access("/dev/full", W_OK) == 0;

  struct Case {
    const char* name;
    Function function;
    std::string source;
    std::string destination;
    std::string text;
    bool destination_exists_after;
  };
  const Case cases[] = {
      {"encrypt, missing source", &QuorvelEncrypt, dir_ / "missing", dir_ / "out", kChineseUtf8,
       false},
      {"encrypt, directory source", &QuorvelEncrypt, dir_ / "folder", dir_ / "out", kChineseUtf8,
       false},
      {"encrypt, destination in a missing folder", &QuorvelEncrypt, dir_ / "plain",
       dir_ / "nowhere/out", kPem, false},
      {"encrypt, same file", &QuorvelEncrypt, dir_ / "plain", dir_ / "link", kSame, true},
      {"decrypt, missing source", &QuorvelDecrypt, dir_ / "missing", dir_ / "out", kPem, false},
      {"decrypt, directory source", &QuorvelDecrypt, dir_ / "folder", dir_ / "out", kPem, false},
      {"decrypt, destination in a missing folder", &QuorvelDecrypt, dir_ / "cipher",
       dir_ / "nowhere/out", kPrm, false},
      {"decrypt, same file", &QuorvelDecrypt, dir_ / "cipher", dir_ / "cipher", kSame, true},
      {"decrypt, bad trailer", &QuorvelDecrypt, dir_ / "bad-trailer", dir_ / "out", kTrailer, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_ / "out");
    EXPECT_EQ(Call(c.function, c.source, c.destination),
              std::make_pair(0, "libquorvel: " + c.text));
    EXPECT_EQ(FileExists(c.destination), c.destination_exists_after);
  }
  // The bad trailer's file (17 bytes: three blocks) keeps the two whole
  // blocks before the final one.
  EXPECT_EQ(ReadFileBytes(dir_ / "out"),
            Bytes(std::begin("Seventeen bytes!!"), std::begin("Seventeen bytes!!") + 16));
  EXPECT_EQ(ReadFileBytes(dir_ / "plain"),
            Bytes(std::begin("Seventeen bytes!!"), std::end("Seventeen bytes!!") - 1));

  if (have_full) {
    EXPECT_EQ(Call(&QuorvelEncrypt, dir_ / "plain", "/dev/full"),
              std::make_pair(0, "libquorvel: " + kWrite));
    EXPECT_EQ(Call(&QuorvelDecrypt, dir_ / "cipher", "/dev/full"),
              std::make_pair(0, "libquorvel: " + kWrite));
  }
}

TEST_F(ExportsTest, MissingSourceLeavesAnExistingDestinationAsItWas) {
  WriteFileText(dir_ / "existing", "precious");
  // The source has to be opened before the destination is touched, or the old content would be
  // lost to a call that cannot succeed.
  EXPECT_EQ(Call(&QuorvelDecrypt, dir_ / "missing", dir_ / "existing"),
            std::make_pair(0, "libquorvel: " + kPem));
  EXPECT_EQ(Call(&QuorvelEncrypt, dir_ / "missing", dir_ / "existing"),
            std::make_pair(0, "libquorvel: " + kChineseUtf8));
  EXPECT_EQ(ReadFileBytes(dir_ / "existing"), (Bytes{'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
}

TEST_F(ExportsTest, NullPathsFailLikeFilesThatCannotBeOpened) {
  const std::string plain = dir_ / "plain";
  const std::string cipher = dir_ / "cipher";
  const std::string out = dir_ / "out";
  EXPECT_EQ(CallRaw(&QuorvelEncrypt, nullptr, out.c_str()),
            std::make_pair(0, "libquorvel: " + kChineseUtf8));
  EXPECT_EQ(CallRaw(&QuorvelEncrypt, plain.c_str(), nullptr),
            std::make_pair(0, "libquorvel: " + kPem));
  EXPECT_EQ(CallRaw(&QuorvelEncrypt, nullptr, nullptr),
            std::make_pair(0, "libquorvel: " + kChineseUtf8));
  EXPECT_EQ(CallRaw(&QuorvelDecrypt, nullptr, out.c_str()),
            std::make_pair(0, "libquorvel: " + kPem));
  EXPECT_EQ(CallRaw(&QuorvelDecrypt, cipher.c_str(), nullptr),
            std::make_pair(0, "libquorvel: " + kPrm));
  EXPECT_FALSE(FileExists(out));
}

TEST_F(ExportsTest, KeyFileFailuresComeFirstAndNeverShowTheKey) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    std::string text;
  };
  const std::string path = dir_ / "k.key";
  const Case cases[] = {
      {"missing", nullptr,
       "Sorry,cannot open key file " + path +
           " (named by QUORVEL_KEY_FILE): No such file or "
           "directory!\n"},
      {"short", "0123456789ABCDEF1032547698badc\n",
       "Sorry,bad key file " + path +
           " (named by QUORVEL_KEY_FILE): it holds fewer than 32 hex "
           "digits; it must hold 32 hex digits!\n"},
      {"stray text", "key=0123456789ABCDEF1032547698badcfe\n",
       "Sorry,bad key file " + path +
           " (named by QUORVEL_KEY_FILE): it holds a character that "
           "is neither a hex digit nor white space; it must hold 32 hex digits!\n"},
  };
  setenv("QUORVEL_KEY_FILE", path.c_str(), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    if (c.content != nullptr) WriteFileText(path, c.content);
    for (const Function function : {&QuorvelEncrypt, &QuorvelDecrypt}) {
      const auto [result, shown] = Call(function, dir_ / "plain", dir_ / "out");
      EXPECT_EQ(result, 0);
      EXPECT_EQ(shown, "libquorvel: " + c.text);
      EXPECT_EQ(shown.find("0123456789"), std::string::npos);
      EXPECT_FALSE(FileExists(dir_ / "out")) << "a file was created before the key was read";
    }
  }
  // The setting is read at every call: a key file that appears is used at once.
  WriteFileText(path, kKeyText);
  EXPECT_EQ(Call(&QuorvelEncrypt, dir_ / "plain", dir_ / "out"), std::make_pair(1, std::string()));
  EXPECT_EQ(ReadFileBytes(dir_ / "out"), ReadFileBytes(dir_ / "cipher"));
}

// The key file the call used is never a destination, under any name: the
// call fails before anything is written and the key stays as it was.
TEST_F(ExportsTest, DestinationThatIsTheKeyFileIsRefusedAndTheKeyKept) {
  const std::string key = dir_ / "quorvel.key";
  ASSERT_EQ(link(key.c_str(), (dir_ / "key-hard-link").c_str()), 0);
  ASSERT_EQ(symlink(key.c_str(), (dir_ / "key-symbolic-link").c_str()), 0);
  const Bytes key_bytes = *ReadFileBytes(key);
  struct Case {
    const char* name;
    std::string destination;
  };
  const Case cases[] = {
      {"the same path", key},
      {"another spelling", dir_.path() + "/./quorvel.key"},
      {"a hard link", dir_ / "key-hard-link"},
      {"a symbolic link", dir_ / "key-symbolic-link"},
  };
  for (const Case& c : cases) {
    for (const auto& [function, source] : {std::pair{&QuorvelEncrypt, dir_ / "plain"},
                                           std::pair{&QuorvelDecrypt, dir_ / "cipher"}}) {
      SCOPED_TRACE(std::string(c.name) + (function == &QuorvelEncrypt ? ", encrypt" : ", decrypt"));
      EXPECT_EQ(Call(function, source, c.destination),
                std::make_pair(0, "libquorvel: " + kKeyFileDestination));
      EXPECT_EQ(ReadFileBytes(key), key_bytes);
    }
  }
  // The key still works.
  EXPECT_EQ(Call(&QuorvelEncrypt, dir_ / "plain", dir_ / "out"), std::make_pair(1, std::string()));
  EXPECT_EQ(ReadFileBytes(dir_ / "out"), ReadFileBytes(dir_ / "cipher"));
}

// A FIFO nobody opens at the other end, as the key file, the source or the
// destination: the call fails at once with the text of a file that cannot
// be used there, instead of waiting for a partner. Each call runs in a child
// process that an alarm ends, so that a call that waits fails the test.
TEST_F(ExportsTest, FifosWithoutPartnerFailInsteadOfWaiting) {
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A key file that is not a regular file is reported with the system's text for EINVAL, where a
  // missing one is reported as impossible to open.
  const std::string not_regular = "Sorry,cannot read key file " + fifo +
                                  " (named by QUORVEL_KEY_FILE): " + std::strerror(EINVAL) + "!\n";
  struct Case {
    const char* name;
    Function function;
    bool key_is_fifo;
    std::string source;
    std::string destination;
    std::string text;
  };
  const Case cases[] = {
      {"encrypt, key file", &QuorvelEncrypt, true, dir_ / "plain", dir_ / "out", not_regular},
      {"decrypt, key file", &QuorvelDecrypt, true, dir_ / "cipher", dir_ / "out", not_regular},
      {"encrypt, source", &QuorvelEncrypt, false, fifo, dir_ / "out", kChineseUtf8},
      {"decrypt, source", &QuorvelDecrypt, false, fifo, dir_ / "out", kPem},
      {"encrypt, destination", &QuorvelEncrypt, false, dir_ / "plain", fifo, kPem},
      {"decrypt, destination", &QuorvelDecrypt, false, dir_ / "cipher", fifo, kPrm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The variable is set in the child only, so the parent's key setting stays valid for the next
    // case. The child can send back one string, so result and shown text are packed into it.
    const test::ChildEnd end = test::RunInChild([&](int) -> std::string {
      // The signal's default action ends the child after 20 seconds, which also frees the parent
      // waiting for it.
      alarm(20);
      if (c.key_is_fifo) setenv("QUORVEL_KEY_FILE", fifo.c_str(), 1);
      const auto [result, shown] = Call(c.function, c.source, c.destination);
      return "result " + std::to_string(result) + ", shown " + shown;
    });
    // Checked before the general test for a normal exit, so that a call that waited is reported as
    // such and not as some crash.
    ASSERT_FALSE(!end.exited && end.signal == SIGALRM) << "the call waited";
    ASSERT_TRUE(end.exited);
    EXPECT_EQ(end.message, "result 0, shown libquorvel: " + c.text);
    EXPECT_FALSE(FileExists(dir_ / "out"));
  }
}

TEST_F(ExportsTest, TheChineseTextFollowsTheLocalesCharacterSet) {
  // A UTF-8 locale: UTF-8.
  ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr);
  auto shown = Call(&QuorvelEncrypt, dir_ / "missing", dir_ / "out").second;
  setlocale(LC_ALL, "C");
  EXPECT_EQ(shown, "libquorvel: " + kChineseUtf8);

  // A GBK locale: the text's own bytes. Built here from the system's locale
  // sources, when it has them.
  const std::string locales = dir_ / "locales";
  const std::string build =
      "localedef -c -i zh_CN -f GBK " + locales + "/zh_CN.GBK >/dev/null 2>&1";
  mkdir(locales.c_str(), 0700);
  if (system(build.c_str()) != 0) GTEST_SKIP() << "cannot build a zh_CN.GBK locale here";
  setenv("LOCPATH", locales.c_str(), 1);
  const char* chosen = setlocale(LC_ALL, "zh_CN.GBK");
  if (chosen != nullptr) shown = Call(&QuorvelEncrypt, dir_ / "missing", dir_ / "out").second;
  setlocale(LC_ALL, "C");
  unsetenv("LOCPATH");
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(shown, "libquorvel: \xB4\xF2\xBF\xAA\xD4\xB4\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC!\n");
}

// A copy of the library under another name shows that name and looks for
// its key under that name: in /etc/quorvel, else (its former place) beside
// itself, which it says once.
TEST_F(ExportsTest, ACopyUnderAnotherNameUsesThatName) {
  unsetenv("QUORVEL_KEY_FILE");
  const std::string copy = dir_ / "libRenamed.so.3";
  std::filesystem::copy_file(QUORVEL_LIBRARY_FILE, copy);
  void* library = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  const auto encrypt = reinterpret_cast<Function>(dlsym(library, "QuorvelEncrypt"));
  const auto decrypt = reinterpret_cast<Function>(dlsym(library, "QuorvelDecrypt"));
  ASSERT_NE(encrypt, nullptr);
  ASSERT_NE(decrypt, nullptr);
  ASSERT_NE(encrypt, &QuorvelEncrypt) << "the copy was not loaded on its own";

  if (FileExists("/etc/quorvel/libRenamed.key")) GTEST_SKIP() << "this machine has a key for it";
  const auto [result, shown] = Call(encrypt, dir_ / "plain", dir_ / "out");
  EXPECT_EQ(result, 0);
  EXPECT_EQ(shown.rfind("libRenamed: Sorry,cannot open key file /etc/quorvel/libRenamed.key "
                        "(the default; QUORVEL_KEY_FILE is not set)",
                        0),
            0u)
      << shown;

  WriteFileText(dir_ / "libRenamed.key", kKeyText);
  const std::string notice = "libRenamed: Note,key file " +
                             std::filesystem::canonical(dir_.path()).string() +
                             "/libRenamed.key beside the library was read: move it to "
                             "/etc/quorvel/libRenamed.key!\n";
  EXPECT_EQ(Call(encrypt, dir_ / "missing", dir_ / "out"),
            std::make_pair(0, notice + "libRenamed: " + kChineseUtf8));
  EXPECT_EQ(Call(encrypt, dir_ / "plain", dir_ / "out"), std::make_pair(1, std::string()));
  EXPECT_EQ(ReadFileBytes(dir_ / "out"), ReadFileBytes(dir_ / "cipher"));
  EXPECT_EQ(Call(decrypt, dir_ / "out", dir_ / "back"), std::make_pair(1, std::string()));
  EXPECT_EQ(ReadFileBytes(dir_ / "back"), ReadFileBytes(dir_ / "plain"));
  dlclose(library);
}

}  // namespace
}  // namespace quorvel::test
