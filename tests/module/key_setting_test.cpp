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

// Each value from 0 to 15 stands once as a high nibble and once as a low one, with the letters in
// both cases. A parser that swapped the nibbles would be caught: 0x01 would come out as 0x10.
const char kDigits[] = "0123456789abcdefFEDCBA9876543210";
const Key kKeyOfDigits = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF,
                          0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10};

// Fills the key with 0xAA before the call, so that a zero key afterwards can only have been
// written by ParseKeyText. The size is passed along, so a NUL byte inside the text counts as a
// character of it.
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
  // The rows also fix which result wins when several would fit. A bad character outranks the
  // count: "0x" before 32 digits is BadCharacter, not TooManyDigits. The count outranks the split:
  // two lines of 32 digits are TooManyDigits, while SplitDigits needs exactly 32 digits in pieces,
  // as in 16 + 16.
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
    // Key{} is all zero: a refused text must leave neither the 0xAA filling nor a partly parsed
    // key, such as the 31 good digits before the "g".
    EXPECT_EQ(key, Key{}) << "key not cleared for \"" << c.text << '"';
  }
  Key key;
  key.fill(0xAA);
  // A null pointer is allowed with length zero and counts as empty text. Parse cannot make this
  // call, as the data of a std::string is not null.
  EXPECT_EQ(ParseKeyText(nullptr, 0, key.data()), KeyTextResult::Empty);
}

// Every byte value, before the digits and in place of a digit: a hex digit
// of either case, white space of the six kinds, or a bad character; and a
// digit's value lands in its own nibble.
TEST(ParseKeyText, ClassifiesEveryByteValue) {
  const std::string digits = kDigits;
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const bool is_digit = (value >= '0' && value <= '9') || (value >= 'a' && value <= 'f') ||
                          (value >= 'A' && value <= 'F');
    // '\t' to '\r' are the codes 9 to 13: tab, line feed, vertical tab, form feed and carriage
    // return; the space makes six.
    const bool is_white = value == ' ' || (value >= '\t' && value <= '\r');
    SCOPED_TRACE(value);
    Key key;
    EXPECT_EQ(Parse(byte + digits, &key), is_digit   ? KeyTextResult::TooManyDigits
                                          : is_white ? KeyTextResult::Ok
                                                     : KeyTextResult::BadCharacter);
    // Place 0 is a high nibble, 17 and 31 are low ones. White space at 17 leaves runs of 17 and 14
    // digits, 31 in all, so the result is TooFewDigits and not SplitDigits.
    for (const std::size_t place : {std::size_t{0}, std::size_t{17}, std::size_t{31}}) {
      std::string text = digits;
      text[place] = byte;
      const KeyTextResult result = Parse(text, &key);
      if (!is_digit) {
        EXPECT_EQ(result, is_white ? KeyTextResult::TooFewDigits : KeyTextResult::BadCharacter);
        continue;
      }
      ASSERT_EQ(result, KeyTextResult::Ok);
      // Setting bit 0x20 turns an upper-case letter into lower case: 'F' is 0x46, becomes 0x66,
      // and 0x66 - 'a' + 10 is 15.
      const int nibble = value <= '9' ? value - '0' : (value | 0x20) - 'a' + 10;
      Key expected = kKeyOfDigits;
      // An even place is the high nibble of its byte. For '7' at place 17, shift is 0 and
      // expected[8] goes from 0xFE to (0xFE & ~15) | 7, which is 0xF7; the other nibble must stay
      // as it was.
      const int shift = place % 2 == 0 ? 4 : 0;
      expected[place / 2] =
          static_cast<std::uint8_t>((expected[place / 2] & ~(15 << shift)) | nibble << shift);
      EXPECT_EQ(key, expected) << "digit at " << place;
    }
  }
}

// Gives the key file tests a scratch folder and keeps their changes to the environment variable
// from reaching later tests: SetUp saves its value, TearDown puts it back. An empty saved_ stands
// for a variable that was unset or empty, and TearDown then unsets it; LocateKeyFile is expected
// to treat the two alike.
class KeyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = getenv(kKeyFileVariable)) saved_ = value;
  }
  void TearDown() override {
    if (saved_.empty()) {
      UnsetEnvironment(kKeyFileVariable);
    } else {
      SetEnvironment(kKeyFileVariable, saved_);
    }
  }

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
// The status is what differs between the platforms; the folder's case below expects EISDIR as the
// error on both.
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
  // 32 digits and kKeyFileLimit - 31 spaces are kKeyFileLimit + 1 bytes. The text would be a good
  // key if parsed, so nothing but its size can refuse it.
  WriteFileText(dir_ / "too-large.key",
                std::string(kDigits) + std::string(kKeyFileLimit - 31, ' '));
  struct Case {
    const char* file;
    KeyFileStatus status;
    KeyTextResult text;
    int error;
  };
  // The text result stays Ok where the contents were not parsed, and the error is 0 where no
  // system call failed, so a row tells which stage refused the file.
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
  // Exactly kKeyFileLimit bytes: 32 digits, then spaces up to the limit. Trailing white space is
  // accepted, so the key is read.
  EXPECT_TRUE(Read(dir_ / "at-limit.key", &key).ok());
  EXPECT_EQ(key, kKeyOfDigits);
}

// The identity of the file read comes back with the key: what a call
// refuses as its destination.
TEST_F(KeyFileTest, GivesTheIdentityOfTheFileItRead) {
  WriteFileText(dir_ / "k.key", std::string(kDigits) + "\n");
  // Same contents as k.key, so that the two can be told apart by the file itself and not by its
  // text.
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

TEST_F(KeyFileTest, TheEnvironmentNamesTheFileElseItIsThePlatformsDefault) {
  SetEnvironment(kKeyFileVariable, dir_ / "named.key");
  // A path from the variable is taken whether or not the file exists: named.key is written further
  // down. There is no former place to fall back on.
  KeyFilePlaces places = LocateKeyFile();
  EXPECT_EQ(places.first.origin, KeyFileOrigin::Environment);
  EXPECT_EQ(places.first.path, dir_ / "named.key");
  EXPECT_EQ(places.former, "");

  WriteFileText(dir_ / "named.key", std::string(kDigits) + "\n");
  Key key{};
  const KeySetting setting = LoadKeySetting(key.data());
  EXPECT_TRUE(setting.ok());
  EXPECT_EQ(key, kKeyOfDigits);

  // Unset or empty: the default of this module (here the test program
  // itself): on POSIX in the key folder with the former place beside the
  // module, on Windows beside the module alone.
#ifdef _WIN32
  EXPECT_EQ(platform::KeyFolder(), nullptr);
#else
  ASSERT_NE(platform::KeyFolder(), nullptr);
  EXPECT_EQ(std::string(platform::KeyFolder()), "/etc/quorvel");
#endif
  // An empty value must not be taken as a path, so both rounds have to give the same places.
  for (const bool empty : {false, true}) {
    if (empty) {
      SetEnvironment(kKeyFileVariable, "");
    } else {
      UnsetEnvironment(kKeyFileVariable);
    }
    places = LocateKeyFile();
    const std::string module = platform::ModulePath();
    const std::string beside = ModuleKeyFilePath(module, platform::ModuleNamingRule());
    EXPECT_FALSE(beside.empty());
#ifdef _WIN32
    EXPECT_EQ(places.first.origin, KeyFileOrigin::BesideModule);
    EXPECT_EQ(places.first.path, beside);
    EXPECT_EQ(places.former, "");
#else
    EXPECT_EQ(places.first.origin, KeyFileOrigin::KeyFolder);
    EXPECT_EQ(places.first.path,
              "/etc/quorvel/" + ModuleCaption(module, platform::ModuleNamingRule()) + ".key");
    EXPECT_EQ(places.former, beside);
#endif
  }
}

// The module's path, the naming and the key folder are arguments, so both platforms' cases run on
// either one. With a key folder, the place beside the module becomes the former one; with a null
// folder it comes first and former is empty; with an empty module path there is no place at all.
TEST(DefaultKeyFilePlaces, KeyFolderNamedAfterTheLibraryElseBesideIt) {
  using platform::ModuleNaming;
  struct Case {
    const char* module;
    ModuleNaming naming;
    const char* folder;
    KeyFileLocation first;
    const char* former;
  };
  // The folder may end in a slash: "/srv/keys/" and libother give /srv/keys/libother.key, with no
  // doubled slash.
  const Case cases[] = {
      {"/usr/lib/x86_64-linux-gnu/libquorvel.so.1.0.0.1",
       ModuleNaming::SharedObject,
       "/etc/quorvel",
       {"/etc/quorvel/libquorvel.key", KeyFileOrigin::KeyFolder},
       "/usr/lib/x86_64-linux-gnu/libquorvel.key"},
      // A copy under another name has a key of its own.
      {"/opt/app/libother.so",
       ModuleNaming::SharedObject,
       "/etc/quorvel",
       {"/etc/quorvel/libother.key", KeyFileOrigin::KeyFolder},
       "/opt/app/libother.key"},
      {"/opt/app/libother.so",
       ModuleNaming::SharedObject,
       "/srv/keys/",
       {"/srv/keys/libother.key", KeyFileOrigin::KeyFolder},
       "/opt/app/libother.key"},
      // No key folder (Windows): beside the module only.
      {"C:\\Hosts\\Quorvel.dll",
       ModuleNaming::Windows,
       nullptr,
       {"C:\\Hosts\\Quorvel.key", KeyFileOrigin::BesideModule},
       ""},
      {"", ModuleNaming::SharedObject, "/etc/quorvel", {"", KeyFileOrigin::Unknown}, ""},
      {"", ModuleNaming::Windows, nullptr, {"", KeyFileOrigin::Unknown}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.module);
    const KeyFilePlaces places = DefaultKeyFilePlaces(c.module, c.naming, c.folder);
    EXPECT_EQ(places.first.path, c.first.path);
    EXPECT_EQ(places.first.origin, c.first.origin);
    EXPECT_EQ(places.former, c.former);
  }
}

// The key folder's file first; the former place beside the library only
// while the key folder has none.
TEST_F(KeyFileTest, TheFormerPlaceIsReadOnlyWhileTheKeyFolderHasNone) {
  // Differs from kDigits, so the key that comes back shows which of the two files was read.
  const char kOtherDigits[] = "00112233445566778899aabbccddeeff";
  const Key kOtherKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
  enum class Kind { Missing, Key, Malformed, Folder };
  // A folder: POSIX opens it and cannot read it, Windows cannot open it.
#ifdef _WIN32
  constexpr KeyFileStatus kFolderStatus = KeyFileStatus::CannotOpen;
#else
  constexpr KeyFileStatus kFolderStatus = KeyFileStatus::CannotRead;
#endif
  struct Case {
    const char* name;
    Kind in_folder;
    Kind beside;
    KeyFileStatus status;
    int error;
    KeyFileOrigin origin;  // of the file read or reported
    bool moved;            // the key was read beside the library
  };
  // The place beside is tried when the key folder's file is missing, not when it is bad: otherwise
  // a mistyped key would silently give way to the other one. With neither file, the error names
  // the key folder's.
  const Case cases[] = {
      {"both: the key folder's", Kind::Key, Kind::Key, KeyFileStatus::Ok, 0,
       KeyFileOrigin::KeyFolder, false},
      {"only the key folder's", Kind::Key, Kind::Missing, KeyFileStatus::Ok, 0,
       KeyFileOrigin::KeyFolder, false},
      {"only beside", Kind::Missing, Kind::Key, KeyFileStatus::Ok, 0, KeyFileOrigin::BesideModule,
       true},
      {"neither: the key folder's is missing", Kind::Missing, Kind::Missing,
       KeyFileStatus::CannotOpen, ENOENT, KeyFileOrigin::KeyFolder, false},
      {"a bad one in the key folder is not passed over", Kind::Malformed, Kind::Key,
       KeyFileStatus::Malformed, 0, KeyFileOrigin::KeyFolder, false},
      {"a folder in its place is not passed over", Kind::Folder, Kind::Key, kFolderStatus, EISDIR,
       KeyFileOrigin::KeyFolder, false},
      {"a bad one beside is reported", Kind::Missing, Kind::Malformed, KeyFileStatus::Malformed, 0,
       KeyFileOrigin::BesideModule, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case: make writes nothing for Kind::Missing, so a file left from an
    // earlier case would be taken for one of this case.
    ScratchDir dir("key-places");
    const std::string folder = dir / "etc";
    const std::string library = dir / "lib";
    std::filesystem::create_directory(folder);
    std::filesystem::create_directory(library);
    const auto make = [](const std::string& path, Kind kind, const char* digits) {
      if (kind == Kind::Key) WriteFileText(path, std::string(digits) + "\n");
      if (kind == Kind::Malformed) WriteFileText(path, "not a key\n");
      if (kind == Kind::Folder) std::filesystem::create_directory(path);
    };
    make(folder + "/libquorvel.key", c.in_folder, kDigits);
    make(library + "/libquorvel.key", c.beside, kOtherDigits);
    // The library itself is not created: the places follow from the text of its path.
    const KeyFilePlaces places = DefaultKeyFilePlaces(
        library + "/libquorvel.so.1", platform::ModuleNaming::SharedObject, folder.c_str());

    Key key;
    key.fill(0xAA);
    const KeySetting setting = LoadKeySettingFrom(places, key.data());

    EXPECT_EQ(setting.result.status, c.status);
    EXPECT_EQ(setting.result.system_error, c.error);
    EXPECT_EQ(setting.location.origin, c.origin);
    EXPECT_EQ(setting.location.path, c.origin == KeyFileOrigin::KeyFolder
                                         ? folder + "/libquorvel.key"
                                         : library + "/libquorvel.key");
    // move_to names the key folder's file when the key was read beside the library. A malformed
    // file beside leaves it empty, as there is no key to move.
    EXPECT_EQ(setting.move_to, c.moved ? folder + "/libquorvel.key" : "");
    if (c.status == KeyFileStatus::Ok) {
      EXPECT_EQ(key, c.origin == KeyFileOrigin::KeyFolder ? kKeyOfDigits : kOtherKey);
    } else {
      EXPECT_EQ(key, Key{});
    }
  }
}

// For Windows the name starts after the last slash, backslash or drive colon and loses its last
// extension: Quorvel.x.dll gives Quorvel.x. For shared objects the version goes along with the
// extension: libquorvel.so.1.0.0 gives libquorvel. Dots in folder names, as in /opt/v1.2/tool,
// must not be cut at. An empty path gives an empty key file path, not a bare ".key".
TEST(ModuleName, CaptionAndKeyFileByEachPlatformsRule) {
  using platform::ModuleNaming;
  struct Case {
    const char* path;
    ModuleNaming naming;
    const char* caption;
    const char* key_file;
  };
  const Case cases[] = {
      {"C:\\Hosts\\Quorvel.dll", ModuleNaming::Windows, "Quorvel", "C:\\Hosts\\Quorvel.key"},
      {"C:\\Hosts\\Renamed.DLL", ModuleNaming::Windows, "Renamed", "C:\\Hosts\\Renamed.key"},
      {"D:/mixed\\sep/Quorvel.dll", ModuleNaming::Windows, "Quorvel", "D:/mixed\\sep/Quorvel.key"},
      {"C:Quorvel.dll", ModuleNaming::Windows, "Quorvel", "C:Quorvel.key"},
      {"C:\\v1.2\\Quorvel.x.dll", ModuleNaming::Windows, "Quorvel.x", "C:\\v1.2\\Quorvel.x.key"},
      {"Quorvel", ModuleNaming::Windows, "Quorvel", "Quorvel.key"},
      {"/usr/lib/libquorvel.so.1", ModuleNaming::SharedObject, "libquorvel",
       "/usr/lib/libquorvel.key"},
      {"/usr/lib/libquorvel.so.1.0.0", ModuleNaming::SharedObject, "libquorvel",
       "/usr/lib/libquorvel.key"},
      {"/usr/lib/libquorvel.so", ModuleNaming::SharedObject, "libquorvel",
       "/usr/lib/libquorvel.key"},
      {"/opt/a.so/libother.so.1", ModuleNaming::SharedObject, "libother", "/opt/a.so/libother.key"},
      {"./libsolar.so.2", ModuleNaming::SharedObject, "libsolar", "./libsolar.key"},
      {"/tmp/my.module", ModuleNaming::SharedObject, "my", "/tmp/my.key"},
      {"/opt/v1.2/tool", ModuleNaming::SharedObject, "tool", "/opt/v1.2/tool.key"},
      {"libquorvel.so.1", ModuleNaming::SharedObject, "libquorvel", "libquorvel.key"},
      {"", ModuleNaming::SharedObject, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModuleCaption(c.path, c.naming), c.caption) << c.path;
    EXPECT_EQ(ModuleKeyFilePath(c.path, c.naming), c.key_file) << c.path;
  }
}

}  // namespace
}  // namespace quorvel::test
