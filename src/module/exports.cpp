// The library's two exported functions: the boundary between a host and the
// file transforms. They never throw, show one text per failed call and
// return exactly 1 or 0. Besides, the first call that reads a key from its
// former place beside the library says where it belongs, once.
#include <atomic>
#include <new>
#include <string>

#include "des/wiped_key.h"
#include "filecrypt/files.h"
#include "module/key_setting.h"
#include "module/messages.h"
#include "module/module_name.h"
#include "platform/platform.h"
#include "quorvel.h"

namespace quorvel {
namespace {

// The caption of every error text: the library's file name without directory
// and extension, taken once, when the library is loaded.
const std::string kCaption = ModuleCaption(platform::ModulePath(), platform::ModuleNamingRule());

void ReportError(const char* text) noexcept {
  try {
    platform::ShowError(kCaption, text);
  } catch (...) {
    // Nothing more can be shown.
  }
}

// Says once where a key read from beside the library belongs. The flag is
// the library's one piece of mutable state: set by the first call that
// needs the notice, on whichever thread (each loaded copy of the library
// has its own), and never reset.
std::atomic<bool> key_move_noticed{false};

void NoticeKeyMove(const KeySetting& setting) noexcept {
  if (setting.move_to.empty() || key_move_noticed.exchange(true)) return;
  try {
    ReportError(KeyMoveText(setting).c_str());
  } catch (...) {
    // Without memory for the text the notice is left out; the call goes on.
  }
}

QuorvelResult Run(Failure (*transform)(const char*, const char*, const std::uint8_t[16],
                                       const platform::FileIdentity&),
                  const char* (*failure_text)(const Failure&), const char* source,
                  const char* destination) noexcept {
  // The signals of the call's own writes (the files, the error text) stay
  // with the call, however it ends.
  const platform::WriteSignalGuard signal_guard;
  try {
    WipedKey key;  // the key of this call, wiped however it ends
    const KeySetting setting = LoadKeySetting(key.bytes);
    if (!setting.ok()) {
      ReportError(KeyFailureText(setting).c_str());
      return 0;
    }
    NoticeKeyMove(setting);
    const Failure failure = transform(source, destination, key.bytes, setting.result.identity);
    if (!failure.ok()) {
      ReportError(failure_text(failure));
      return 0;
    }
    return 1;
  } catch (const std::bad_alloc&) {
    ReportError(kTextOutOfMemory);
  } catch (...) {
    ReportError(kTextUnexpected);
  }
  return 0;
}

}  // namespace
}  // namespace quorvel

extern "C" {

QUORVEL_API QuorvelResult QUORVEL_CALL QuorvelEncrypt(const char* source, const char* destination,
                                                      uint32_t /*reserved*/) {
  return quorvel::Run(&quorvel::EncryptFileWithKeyFile, &quorvel::EncryptFailureText, source,
                      destination);
}

QUORVEL_API QuorvelResult QUORVEL_CALL QuorvelDecrypt(const char* source, const char* destination,
                                                      uint32_t /*reserved*/) {
  return quorvel::Run(&quorvel::DecryptFileWithKeyFile, &quorvel::DecryptFailureText, source,
                      destination);
}

}  // extern "C"
