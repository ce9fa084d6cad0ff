// The text each failure shows, byte for byte, and what the key texts say.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "module/messages.h"

namespace quorvel::test {
namespace {

TEST(Messages, EachFailureHasItsText) {
  const std::string chinese = "\xB4\xF2\xBF\xAA\xD4\xB4\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC\x21\x0A";
  // Catches a slip in the escapes above before the comparisons rest on them.
  ASSERT_EQ(chinese.size(), 16u);
  struct Case {
    FailureStep step;
    FileRole file;
    std::string encrypt_text;
    std::string decrypt_text;
  };
  // Opening is the one step whose text depends on the direction. The same sentence about
  // public.pem stands for the destination when encrypting and for the source when decrypting, so
  // the text alone does not tell which file failed. The remaining rows give the same text both
  // ways.
  const Case cases[] = {
      {FailureStep::Open, FileRole::Source, chinese, "Sorry,read public.pem file failure!\n"},
      {FailureStep::Open, FileRole::Destination, "Sorry,read public.pem file failure!\n",
       "Sorry,read public.prm file failure!\n"},
      {FailureStep::Write, FileRole::Destination, "Sorry,write privateencBuf.txt failure!\n",
       "Sorry,write privateencBuf.txt failure!\n"},
      {FailureStep::Read, FileRole::Source, "Sorry,read source file failure!\n",
       "Sorry,read source file failure!\n"},
      {FailureStep::SameFile, FileRole::Destination,
       "Sorry,source and destination are the same file!\n",
       "Sorry,source and destination are the same file!\n"},
      {FailureStep::BadTrailer, FileRole::Source,
       "Sorry,bad trailer byte: the source is not an encrypted file!\n",
       "Sorry,bad trailer byte: the source is not an encrypted file!\n"},
      {FailureStep::KeyFile, FileRole::Destination, "Sorry,destination is the key file!\n",
       "Sorry,destination is the key file!\n"},
  };
  for (const Case& c : cases) {
    // The 5 shows up in none of the expected texts: these messages leave the third member out.
    const Failure failure{c.step, c.file, 5};
    EXPECT_EQ(EncryptFailureText(failure), c.encrypt_text);
    EXPECT_EQ(DecryptFailureText(failure), c.decrypt_text);
  }
}

TEST(Messages, KeyTextsSayWhatIsWrongAndWhere) {
  const KeyFileLocation named{"/etc/q.key", KeyFileOrigin::Environment};
  const KeyFileLocation beside{"/usr/lib/libquorvel.key", KeyFileOrigin::BesideModule};
  const KeyFileLocation in_folder{"/etc/quorvel/libquorvel.key", KeyFileOrigin::KeyFolder};
  const KeyFileLocation unknown{};
  struct Case {
    const KeyFileLocation* location;
    KeyFileStatus status;
    KeyTextResult text;
    int error;
    std::string expected;
  };
  // The origin decides the words in brackets, the status the rest. CannotOpen and CannotRead end
  // in the system's text for the error, taken from strerror here too because its wording varies
  // between systems; TooLarge and Malformed give a reason and the 32 digits wanted instead. For a
  // default place the text adds that QUORVEL_KEY_FILE is not set, so the reader learns of both
  // ways to supply a key.
  const Case cases[] = {
      {&named, KeyFileStatus::CannotOpen, KeyTextResult::Ok, ENOENT,
       "Sorry,cannot open key file /etc/q.key (named by QUORVEL_KEY_FILE): " +
           std::string(std::strerror(ENOENT)) + "!\n"},
      {&beside, KeyFileStatus::CannotOpen, KeyTextResult::Ok, EACCES,
       "Sorry,cannot open key file /usr/lib/libquorvel.key (beside the library; QUORVEL_KEY_FILE "
       "is not set): " +
           std::string(std::strerror(EACCES)) + "!\n"},
      {&named, KeyFileStatus::CannotRead, KeyTextResult::Ok, EISDIR,
       "Sorry,cannot read key file /etc/q.key (named by QUORVEL_KEY_FILE): " +
           std::string(std::strerror(EISDIR)) + "!\n"},
      {&named, KeyFileStatus::TooLarge, KeyTextResult::Ok, 0,
       "Sorry,bad key file /etc/q.key (named by QUORVEL_KEY_FILE): it is larger than 4096 bytes; "
       "it must hold 32 hex digits!\n"},
      {&beside, KeyFileStatus::Malformed, KeyTextResult::TooFewDigits, 0,
       "Sorry,bad key file /usr/lib/libquorvel.key (beside the library; QUORVEL_KEY_FILE is not "
       "set): it holds fewer than 32 hex digits; it must hold 32 hex digits!\n"},
      {&in_folder, KeyFileStatus::CannotOpen, KeyTextResult::Ok, ENOENT,
       "Sorry,cannot open key file /etc/quorvel/libquorvel.key (the default; QUORVEL_KEY_FILE is "
       "not set): " +
           std::string(std::strerror(ENOENT)) + "!\n"},
      {&unknown, KeyFileStatus::NotLocated, KeyTextResult::Ok, 0,
       "Sorry,no key: QUORVEL_KEY_FILE is not set and the library's own path is unknown!\n"},
  };
  for (const Case& c : cases) {
    KeySetting setting;
    setting.location = *c.location;
    // The empty braces leave the file's identity at its default; no expected text mentions it.
    setting.result = {c.status, c.text, c.error, {}};
    EXPECT_EQ(KeyFailureText(setting), c.expected);
  }

  // Every kind of malformed text has its own explanation.
  std::string previous;
  for (const KeyTextResult text :
       {KeyTextResult::BadCharacter, KeyTextResult::Empty, KeyTextResult::TooManyDigits,
        KeyTextResult::TooFewDigits, KeyTextResult::SplitDigits}) {
    KeySetting setting;
    setting.location = named;
    setting.result = {KeyFileStatus::Malformed, text, 0, {}};
    const std::string message = KeyFailureText(setting);
    // Each message is compared with the one before it; the first meets the empty string, so it has
    // to say something.
    EXPECT_NE(message, previous);
    // With position 0, rfind can match at the very start and nowhere else, so this is a
    // starts-with test.
    EXPECT_EQ(message.rfind("Sorry,bad key file /etc/q.key", 0), 0u) << message;
    previous = message;
  }
}

// The note is built from the location and move_to; the test leaves result at its default. The path
// the key was read from comes first and the one it belongs at second: swapped, the note would tell
// the user to move the file the wrong way.
TEST(Messages, KeyMoveTextNamesBothPlaces) {
  KeySetting setting;
  setting.location = {"/usr/lib/x86_64-linux-gnu/libquorvel.key", KeyFileOrigin::BesideModule};
  setting.move_to = "/etc/quorvel/libquorvel.key";
  EXPECT_EQ(KeyMoveText(setting),
            "Note,key file /usr/lib/x86_64-linux-gnu/libquorvel.key beside the library was read: "
            "move it to /etc/quorvel/libquorvel.key!\n");
}

}  // namespace
}  // namespace quorvel::test
