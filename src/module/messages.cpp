#include "module/messages.h"

#include <cstring>

namespace quorvel {
namespace {

// The texts both transforms share.
const char* CommonFailureText(const Failure& failure) {
  switch (failure.step) {
    case FailureStep::Write:
      return kTextWriteFailure;
    case FailureStep::Read:
      return kTextReadFailure;
    case FailureStep::SameFile:
      return kTextSameFile;
    case FailureStep::KeyFile:
      return kTextKeyFile;
    case FailureStep::BadTrailer:
      return kTextBadTrailer;
    // Both callers answer Open before they come here, and None is no failure. Naming them instead
    // of writing a default lets a compiler warn when a new step has no text.
    case FailureStep::None:
    case FailureStep::Open:
      break;
  }
  return kTextUnexpected;
}

std::string Where(const KeyFileLocation& location) {
  switch (location.origin) {
    case KeyFileOrigin::Environment:
      return "key file " + location.path + " (named by " + kKeyFileVariable + ")";
    case KeyFileOrigin::BesideModule:
      return "key file " + location.path + " (beside the library; " + kKeyFileVariable +
             " is not set)";
    case KeyFileOrigin::KeyFolder:
      return "key file " + location.path + " (the default; " + kKeyFileVariable + " is not set)";
    case KeyFileOrigin::Unknown:
      break;
  }
  return "key file";
}

}  // namespace

const char* KeyTextProblem(KeyTextResult result) {
  switch (result) {
    case KeyTextResult::BadCharacter:
      return "it holds a character that is neither a hex digit nor white space";
    case KeyTextResult::Empty:
      return "it holds no hex digits";
    case KeyTextResult::TooManyDigits:
      return "it holds more than 32 hex digits";
    case KeyTextResult::TooFewDigits:
      return "it holds fewer than 32 hex digits";
    case KeyTextResult::SplitDigits:
      return "its 32 hex digits are split by white space";
    case KeyTextResult::Ok:
      break;
  }
  return "it is not a key";
}

const char* EncryptFailureText(const Failure& failure) {
  if (failure.step == FailureStep::Open) {
    return failure.file == FileRole::Source ? kTextSourceOpenFailed : kTextPemFailure;
  }
  return CommonFailureText(failure);
}

const char* DecryptFailureText(const Failure& failure) {
  // A source that cannot be opened gets the text encryption uses for its destination.
  if (failure.step == FailureStep::Open) {
    return failure.file == FileRole::Source ? kTextPemFailure : kTextPrmFailure;
  }
  return CommonFailureText(failure);
}

std::string KeyMoveText(const KeySetting& setting) {
  return "Note,key file " + setting.location.path + " beside the library was read: move it to " +
         setting.move_to + "!\n";
}

std::string KeyFailureText(const KeySetting& setting) {
  const KeyFileResult& result = setting.result;
  const std::string where = Where(setting.location);
  switch (result.status) {
    case KeyFileStatus::NotLocated:
      return std::string("Sorry,no key: ") + kKeyFileVariable +
             " is not set and the library's own path is unknown!\n";
    case KeyFileStatus::CannotOpen:
      // Uses the saved number because errno may have changed since the open; the concatenation
      // copies strerror's text before a later call can overwrite it.
      return "Sorry,cannot open " + where + ": " + std::strerror(result.system_error) + "!\n";
    case KeyFileStatus::CannotRead:
      return "Sorry,cannot read " + where + ": " + std::strerror(result.system_error) + "!\n";
    case KeyFileStatus::TooLarge:
      return "Sorry,bad " + where + ": it is larger than " + std::to_string(kKeyFileLimit) +
             " bytes; it must hold 32 hex digits!\n";
    case KeyFileStatus::Malformed:
      return "Sorry,bad " + where + ": " + KeyTextProblem(result.text) +
             "; it must hold 32 hex digits!\n";
    case KeyFileStatus::Ok:
      break;
  }
  return kTextUnexpected;
}

}  // namespace quorvel
