// The key text, the key file and where it is looked for; the names derived
// from the library's path.
#include <gtest/gtest.h>

#include <cerrno>
#include <array>
#include <filesystem>
#include <string>

#include "module/key_setting.h"
#include "module/module_name.h"
#include "support/scratch_dir.h"

namespace quorvel::test {
namespace {

using Key = std::array<std::uint8_t, 16>;

// Each digit value occurs twice, at mirrored places, and the letters appear in both cases: lower
// case in the first half, upper case in the second.
const char kDigits[] = "0123456789abcdefFEDCBA9876543210";
// The bytes take two digits each, high nibble first: "01" gives 0x01 at index 0, and "FE", at
// places 16 and 17, gives 0xFE at index 8.
const Key kKeyOfDigits = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// The key is filled with 0xAA first, which matches neither the cleared key nor kKeyOfDigits, so a
// parser that leaves it untouched fails either comparison. The size is passed along with the text,
// so a zero byte inside the text is parsed as a character rather than ending it.
KeyTextResult Parse(const std::string& text, Key* key) {
  key->fill(0xAA);
  return ParseKeyText(text.data(), text.size(), key->data());
}

TEST(ParseKeyText, AcceptsThe32DigitsWithWhiteSpaceAround) {
  const std::string digits = kDigits;
  for (const std::string& text :
       {digits, digits + "\n", digits + "\r\n", "  \t" + digits + " \r\n\r\n", "\n" + digits,
        std::string("\v\f") + digits}) {
    Key key;
    EXPECT_EQ(Parse(text, &key), KeyTextResult::Ok) << text;
    EXPECT_EQ(key, kKeyOfDigits) << text;
  }
}

TEST(ParseKeyText, RefusesAnythingElseAndClearsTheKey) {
  const std::string digits = kDigits;
  struct Case {
    std::string text;
    KeyTextResult result;
  };
  // The table also fixes which result wins when several apply. A bad character beats a wrong
  // count: 31 digits and a "g" is BadCharacter, not TooFewDigits. The count beats a split: two
  // keys on two lines are 64 digits and so TooManyDigits, while SplitDigits is left for exactly 32
  // digits with white space among them.
  const Case cases[] = {
      {"", KeyTextResult::Empty},
      {" \r\n", KeyTextResult::Empty},
      {digits.substr(0, 31), KeyTextResult::TooFewDigits},
      {digits.substr(0, 16) + "\n", KeyTextResult::TooFewDigits},
      {digits + "0", KeyTextResult::TooManyDigits},
      {digits + "\n" + digits + "\n", KeyTextResult::TooManyDigits},
      {digits.substr(0, 16) + " " + digits.substr(16), KeyTextResult::SplitDigits},
      {digits.substr(0, 16) + "\r\n" + digits.substr(16), KeyTextResult::SplitDigits},
      {"0x" + digits, KeyTextResult::BadCharacter},
      {digits.substr(0, 31) + "g", KeyTextResult::BadCharacter},
      {digits + "#", KeyTextResult::BadCharacter},
      {digits + std::string(1, '\0'), KeyTextResult::BadCharacter},
      {"\xEF\xBB\xBF" + digits, KeyTextResult::BadCharacter},  // a UTF-8 byte order mark
      {digits.substr(0, 8) + "-" + digits.substr(8), KeyTextResult::BadCharacter},
  };
  for (const Case& c : cases) {
    Key key;
    EXPECT_EQ(Parse(c.text, &key), c.result) << '"' << c.text << '"';
    EXPECT_EQ(key, Key{}) << "key not cleared for \"" << c.text << '"';
  }
  Key key;
  key.fill(0xAA);
  // With size zero the text pointer may be null; this is reported like an empty text.
  EXPECT_EQ(ParseKeyText(nullptr, 0, key.data()), KeyTextResult::Empty);
}

// Every byte value, before the digits and in place of a digit: a hex digit
// of either case, white space of the six kinds, or a bad character; and a
// digit's value lands in its own nibble.
TEST(ParseKeyText, ClassifiesEveryByteValue) {
  const std::string digits = kDigits;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. The classification below also uses it rather than the char, which may be negative from
  // 128 up.
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const bool is_digit = (value >= '0' && value <= '9') || (value >= 'a' && value <= 'f') ||
                          (value >= 'A' && value <= 'F');
    // The range from tab to carriage return is 9 to 13, five characters; the space is the sixth.
    const bool is_white = value == ' ' || (value >= '\t' && value <= '\r');
    SCOPED_TRACE(value);
    Key key;
    // The 32 digits are complete without the extra byte, so a digit makes 33, white space is
    // skipped and anything else is refused.
    EXPECT_EQ(Parse(byte + digits, &key), is_digit   ? KeyTextResult::TooManyDigits
                                          : is_white ? KeyTextResult::Ok
                                                     : KeyTextResult::BadCharacter);
    // These places cover the high nibble of the first byte, the low nibble of byte 8 in the middle
    // and the low nibble of the last byte.
    for (const std::size_t place : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
      std::string text = digits;
      text[place] = byte;
      const KeyTextResult result = Parse(text, &key);
      if (!is_digit) {
        // White space in place of a digit leaves 31. At place 17 it also splits them, yet the
        // result is still TooFewDigits, as the count is judged first.
        EXPECT_EQ(result, is_white ? KeyTextResult::TooFewDigits : KeyTextResult::BadCharacter);
        continue;
      }
      ASSERT_EQ(result, KeyTextResult::Ok);
      // Setting bit 0x20 turns an upper-case letter into lower case: "B" is 0x42, becomes 0x62,
      // and gives 1 + 10 = 11. The test against '9' is enough here because non-digits have already
      // been passed over.
      const int nibble = value <= '9' ? value - '0' : (value | 0x20) - 'a' + 10;
      Key expected = kKeyOfDigits;
      const int shift = place % 2 == 0 ? 4 : 0;
      // Only the replaced nibble changes. For "b" at place 17 the index is 8 and the shift 0, so
      // 0xFE is masked to 0xF0 and becomes 0xFB.
      expected[place / 2] = static_cast<std::uint8_t>((expected[place / 2] & ~(15 << shift)) |
                                                      nibble << shift);
      EXPECT_EQ(key, expected) << "digit at " << place;
    }
  }
}

// Keeps the tests' changes to the key file variable from leaking out: its value is copied before
// each test and put back afterwards. The copy is needed because later changes to the environment
// can invalidate the pointer getenv returns.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = getenv(kKeyFileVariable)) saved_ = value;
  }
  void TearDown() override {
    // An empty copy stands for both an unset and an empty variable, and both end up unset.
    // LocateKeyFile treats the two alike.
    if (saved_.empty()) {
      UnsetEnvironment(kKeyFileVariable);
    } else {
      SetEnvironment(kKeyFileVariable, saved_);
    }
  }

  // As in Parse, the 0xAA fill shows whether ReadKeyFile really wrote or cleared the key.
  KeyFileResult Read(const std::string& path, Key* key) {
    key->fill(0xAA);
    return ReadKeyFile(path.c_str(), key->data());
  }

  ScratchDir dir_;
  std::string saved_;
};

TEST_F(KeyFileTest, ReadsKeyFilesWithLineEnds) {
  for (const std::string& text : {std::string(kDigits), std::string(kDigits) + "\r\n",
                                  "\n  " + std::string(kDigits) + "\n\n"}) {
    WriteFileText(dir_ / "k.key", text);
    Key key;
    EXPECT_TRUE(Read(dir_ / "k.key", &key).ok());
    EXPECT_EQ(key, kKeyOfDigits);
  }
}

#ifdef _WIN32
// Only the status depends on the platform; the folder case below expects EISDIR on both.
constexpr KeyFileStatus kFolderStatus = KeyFileStatus::CannotOpen;
#else
constexpr KeyFileStatus kFolderStatus = KeyFileStatus::CannotRead;
#endif

TEST_F(KeyFileTest, ReportsWhatIsWrongWithTheFile) {
  ASSERT_TRUE(std::filesystem::create_directory(dir_ / "folder"));
  WriteFileText(dir_ / "short.key", "0123\n");
  WriteFileText(dir_ / "empty.key", "");
  // At the limit: still read (and then malformed); one byte more: refused.
  WriteFileText(dir_ / "at-limit.key", std::string(kDigits) + std::string(kKeyFileLimit - 32, ' '));
  // 32 digits and kKeyFileLimit - 31 spaces make one byte more than the limit. The text itself
  // would parse, so the size alone causes the refusal.
  WriteFileText(dir_ / "too-large.key",
                std::string(kDigits) + std::string(kKeyFileLimit - 31, ' '));
  struct Case {
    const char* file;
    KeyFileStatus status;
    KeyTextResult text;
    int error;
  };
  // The text result stays Ok unless the status is Malformed, so it does not by itself mean that a
  // key was read. The system error is set for the open and read failures and is 0 for the others.
  const Case cases[] = {
      {"missing.key", KeyFileStatus::CannotOpen, KeyTextResult::Ok, ENOENT},
      // POSIX opens a folder and fails to read it; Windows cannot open it.
      {"folder", kFolderStatus, KeyTextResult::Ok, EISDIR},
      {"short.key", KeyFileStatus::Malformed, KeyTextResult::TooFewDigits, 0},
      {"empty.key", KeyFileStatus::Malformed, KeyTextResult::Empty, 0},
      {"too-large.key", KeyFileStatus::TooLarge, KeyTextResult::Ok, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Key key;
    const KeyFileResult result = Read(dir_ / c.file, &key);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.text, c.text);
    EXPECT_EQ(result.system_error, c.error);
    EXPECT_EQ(key, Key{});
  }
  Key key;
  // 32 digits padded to exactly kKeyFileLimit bytes give the key, since the trailing spaces are
  // skipped.
  EXPECT_TRUE(Read(dir_ / "at-limit.key", &key).ok());
  EXPECT_EQ(key, kKeyOfDigits);
}

// The identity of the file read comes back with the key: what a call
// refuses as its destination.
TEST_F(KeyFileTest, GivesTheIdentityOfTheFileItRead) {
  WriteFileText(dir_ / "k.key", std::string(kDigits) + "\n");
  // Both files have the same contents, so the identities can differ only by the file itself, not
  // by what it holds.
  WriteFileText(dir_ / "other.key", std::string(kDigits) + "\n");
  platform::FileIdentity expected;
  platform::FileIdentity other;
  ASSERT_TRUE(platform::IdentifyFile((dir_ / "k.key").c_str(), &expected));
  ASSERT_TRUE(platform::IdentifyFile((dir_ / "other.key").c_str(), &other));
  Key key;
  const KeyFileResult result = Read(dir_ / "k.key", &key);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.identity, expected);
  EXPECT_NE(result.identity, other);
}

TEST_F(KeyFileTest, TheEnvironmentNamesTheFileElseItIsBesideTheModule) {
  SetEnvironment(kKeyFileVariable, dir_ / "named.key");
  // The named file does not exist yet: locating it only works out the path and does not need the
  // file.
  KeyFileLocation location = LocateKeyFile();
  EXPECT_EQ(location.origin, KeyFileOrigin::Environment);
  EXPECT_EQ(location.path, dir_ / "named.key");

  WriteFileText(dir_ / "named.key", std::string(kDigits) + "\n");
  Key key{};
  // This relies on the variable still naming the file just written, so it has to come before the
  // loop below, which unsets or empties it.
  const KeySetting setting = LoadKeySetting(key.data());
  EXPECT_TRUE(setting.ok());
  EXPECT_EQ(key, kKeyOfDigits);

  // Unset or empty: beside this module (here the test program itself).
  for (const bool empty : {false, true}) {
    if (empty) {
      SetEnvironment(kKeyFileVariable, "");
    } else {
      UnsetEnvironment(kKeyFileVariable);
    }
    location = LocateKeyFile();
    EXPECT_EQ(location.origin, KeyFileOrigin::BesideModule);
    EXPECT_EQ(location.path,
              ModuleKeyFilePath(platform::ModulePath(), platform::ModuleNamingRule()));
    // An empty module path would give an empty key file path on both sides of the comparison
    // above, which would then pass; this check rules that out.
    EXPECT_FALSE(location.path.empty());
  }
}

TEST(ModuleName, CaptionAndKeyFileByEachPlatformsRule) {
  using platform::ModuleNaming;
  struct Case {
    const char* path;
    ModuleNaming naming;
    const char* caption;
    const char* key_file;
  };
  // The naming rule is an argument, so both rules are tested on either platform. Windows drops
  // just the last extension, so "Quorvel.x.dll" keeps "Quorvel.x", and a drive's colon ends the
  // folder part too. A shared object loses ".so" and the version after it, or a plain extension
  // such as ".module". Dots in folder names do not count, and an empty path gives an empty key
  // file name, not ".key".
  const Case cases[] = {
      {"C:\\Hosts\\Quorvel.dll", ModuleNaming::Windows, "Quorvel", "C:\\Hosts\\Quorvel.key"},
      {"C:\\Hosts\\Renamed.DLL", ModuleNaming::Windows, "Renamed", "C:\\Hosts\\Renamed.key"},
      {"D:/mixed\\sep/Quorvel.dll", ModuleNaming::Windows, "Quorvel", "D:/mixed\\sep/Quorvel.key"},
      {"C:Quorvel.dll", ModuleNaming::Windows, "Quorvel", "C:Quorvel.key"},
      {"C:\\v1.2\\Quorvel.x.dll", ModuleNaming::Windows, "Quorvel.x", "C:\\v1.2\\Quorvel.x.key"},
      {"Quorvel", ModuleNaming::Windows, "Quorvel", "Quorvel.key"},
      {"/usr/lib/libquorvel.so.1", ModuleNaming::SharedObject, "libquorvel", "/usr/lib/libquorvel.key"},
      {"/usr/lib/libquorvel.so.1.0.0", ModuleNaming::SharedObject, "libquorvel",
       "/usr/lib/libquorvel.key"},
      {"/usr/lib/libquorvel.so", ModuleNaming::SharedObject, "libquorvel", "/usr/lib/libquorvel.key"},
      {"/opt/a.so/libother.so.1", ModuleNaming::SharedObject, "libother", "/opt/a.so/libother.key"},
      {"./libsolar.so.2", ModuleNaming::SharedObject, "libsolar", "./libsolar.key"},
      {"/tmp/my.module", ModuleNaming::SharedObject, "my", "/tmp/my.key"},
      {"/opt/v1.2/tool", ModuleNaming::SharedObject, "tool", "/opt/v1.2/tool.key"},
      {"libquorvel.so.1", ModuleNaming::SharedObject, "libquorvel", "libquorvel.key"},
      {"", ModuleNaming::SharedObject, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModuleCaption(c.path, c.naming), c.caption) << c.path;
    // The key file keeps the folder exactly as written, mixed separators included, and adds ".key"
    // to the caption.
    EXPECT_EQ(ModuleKeyFilePath(c.path, c.naming), c.key_file) << c.path;
  }
}

}  // namespace
}  // namespace quorvel::test
