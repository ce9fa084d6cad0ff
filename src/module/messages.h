// The texts the library's two functions show, one per failure.
//
// The first four are those of the deployed library, byte for byte (the
// first in code page 936: "open the source file failed!"). The others belong
// to failures the deployed library did not detect; they keep its short style.
#ifndef QUORVEL_MODULE_MESSAGES_H
#define QUORVEL_MODULE_MESSAGES_H

#include <string>

#include "filecrypt/transform.h"
#include "module/key_setting.h"

namespace quorvel {

inline constexpr const char* kTextSourceOpenFailed =
    "\xB4\xF2\xBF\xAA\xD4\xB4\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC!\n";
inline constexpr const char* kTextPemFailure = "Sorry,read public.pem file failure!\n";
inline constexpr const char* kTextPrmFailure = "Sorry,read public.prm file failure!\n";
inline constexpr const char* kTextWriteFailure = "Sorry,write privateencBuf.txt failure!\n";

inline constexpr const char* kTextReadFailure = "Sorry,read source file failure!\n";
inline constexpr const char* kTextSameFile = "Sorry,source and destination are the same file!\n";
inline constexpr const char* kTextKeyFile = "Sorry,destination is the key file!\n";
inline constexpr const char* kTextBadTrailer =
    "Sorry,bad trailer byte: the source is not an encrypted file!\n";
inline constexpr const char* kTextOutOfMemory = "Sorry,not enough memory!\n";
inline constexpr const char* kTextUnexpected = "Sorry,unexpected failure!\n";

// The text for a failed encryption (EncryptFile): source Open -> the Chinese
// text, destination Open -> kTextPemFailure, Write -> kTextWriteFailure,
// Read -> kTextReadFailure, SameFile -> kTextSameFile, KeyFile ->
// kTextKeyFile. `failure` is not ok.
const char* EncryptFailureText(const Failure& failure);

// The text for a failed decryption (DecryptFile): destination Open ->
// kTextPrmFailure, source Open -> kTextPemFailure, Write, Read, SameFile and
// KeyFile as for encryption, BadTrailer -> kTextBadTrailer.
const char* DecryptFailureText(const Failure& failure);

// What is wrong with key text that ParseKeyText refused, as a clause
// ("it holds fewer than 32 hex digits"); `result` is not Ok.
const char* KeyTextProblem(KeyTextResult result);

// The notice for a key read from its former place beside the library
// (setting.move_to is set): where it was and where it belongs.
std::string KeyMoveText(const KeySetting& setting);

// The text for a key setting that failed: what is wrong and where the key
// was looked for (the path and why there); never any of the file's content.
std::string KeyFailureText(const KeySetting& setting);

}  // namespace quorvel

#endif  // QUORVEL_MODULE_MESSAGES_H
