// Quorvel.dll as a host program sees it: loaded with LoadLibraryA from a
// folder of its own with Quorvel.key beside it, called through pointers from
// GetProcAddress, its boxes caught on screen and dismissed by a CBT hook.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "quorvel.h"
#include "support/scratch_dir.h"
#include "support/format_fixture.h"
#include "support/test_support.h"
#include "windows/host_support.h"

namespace quorvel::host {
namespace {

using Function = decltype(&QuorvelEncrypt);
// Load casts both addresses to this one type and the tests choose between them at run time, so the
// build must stop if the two signatures ever differ.
static_assert(std::is_same_v<Function, decltype(&QuorvelDecrypt)>);

// Written as bytes, so the encoding of this source file has no part in the comparison, which
// ExpectOneBox makes byte by byte.
constexpr char kSourceOpenFailed[] =
    "\xB4\xF2\xBF\xAA\xD4\xB4\xCE\xC4\xBC\xFE\xCA\xA7\xB0\xDC\x21\x0A";
constexpr char kPemFailure[] = "Sorry,read public.pem file failure!\n";
constexpr char kPrmFailure[] = "Sorry,read public.prm file failure!\n";
constexpr char kWriteFailure[] = "Sorry,write privateencBuf.txt failure!\n";
constexpr UINT kBoxType = MB_OK | MB_ICONEXCLAMATION;

using Bytes = std::vector<std::uint8_t>;

using test::FixtureFile;

// True for folders as well as files.
bool Exists(const std::string& path) {
  return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Keeps the last separator, so a file name can be added directly: "C:\t\host.exe" gives "C:\t\".
// Without a separator, find_last_of returns npos, adding 1 wraps it to 0, and the result is empty.
std::string ExeDirectory() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string directory(path, length);
  return directory.substr(0, directory.find_last_of("\\/") + 1);
}

// A module loaded as a host loads it, with its functions and its boxes
// caught.
struct LoadedModule {
  HMODULE module = nullptr;
  Function encrypt = nullptr;
  Function decrypt = nullptr;
};

// On failure the module stays null, and a function that is not exported leaves its pointer null;
// HostTest::SetUp turns either into a test failure. The spy is installed here because each loaded
// copy has an import table of its own to patch.
LoadedModule Load(const std::string& path) {
  LoadedModule loaded;
  loaded.module = LoadLibraryA(path.c_str());
  if (loaded.module == nullptr) return loaded;
  loaded.encrypt = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(loaded.module, "QuorvelEncrypt")));
  loaded.decrypt = reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(loaded.module, "QuorvelDecrypt")));
  SpyOnMessageBoxes(loaded.module);
  return loaded;
}

// The folder the tests work in (the current directory during the tests),
// with its own copy of the DLL and the key file beside it.
struct HostSetting {
  std::string work;  // with a trailing backslash
  std::string dll;   // work + "Quorvel.dll"
  test::FormatFixture fixture;
  UINT expected_code_page = 0;  // QUORVEL_HOST_CODE_PAGE, 0 for any
  DWORD error_mode_before = 0;
  DWORD error_mode_after = 0;
  LoadedModule quorvel;
};
// Set for as long as the environment is up, from its SetUp to its TearDown; the tests and
// Quorvel() use it without a check.
HostSetting* setting = nullptr;

// Runs once around the whole set of tests. SetUp changes to a work folder and puts the DLL and its
// key there before loading it, so the tests can use short relative names. The tests share the
// folder and the loaded module, and each must leave the key file and the environment as it found
// them.
class HostEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setting = new HostSetting;
    setting->fixture = test::ReadFormatFixture();
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    if (const char* code_page = std::getenv("QUORVEL_HOST_CODE_PAGE")) {
      setting->expected_code_page = static_cast<UINT>(std::strtoul(code_page, nullptr, 10));
    }
    // The process id keeps two runs at the same time out of each other's folder.
    setting->work =
        std::string(temp) + "quorvel-host-" + std::to_string(GetCurrentProcessId()) + "\\";
    CreateDirectoryA(setting->work.c_str(), nullptr);
    SetCurrentDirectoryA(setting->work.c_str());
    setting->dll = setting->work + "Quorvel.dll";
    CopyFileA((ExeDirectory() + "Quorvel.dll").c_str(), setting->dll.c_str(), FALSE);
    WriteKey("Quorvel.key", setting->fixture.key_hex);
    // A value inherited from the shell would take the place of the key file just written.
    SetEnvironmentVariableA("QUORVEL_KEY_FILE", nullptr);
    // A host that set an error mode of its own before loading.
    SetErrorMode(SEM_NOGPFAULTERRORBOX);
    // Only the load stands between the two readings, so any difference between them comes from the
    // DLL.
    setting->error_mode_before = GetErrorMode();
    setting->quorvel = Load(setting->dll);
    setting->error_mode_after = GetErrorMode();
  }

  // The order matters: Windows does not delete a DLL that is still loaded, nor a folder that is
  // the current directory of a process.
  void TearDown() override {
    if (setting->quorvel.module != nullptr) FreeLibrary(setting->quorvel.module);
    SetCurrentDirectoryA(ExeDirectory().c_str());
    RemoveTree(setting->work);
    delete setting;
    setting = nullptr;
  }

  // The file gets the digits and a Windows line end. A relative path lands in the work folder, the
  // current directory during the tests.
  static void WriteKey(const std::string& path, const std::string& hex) {
    const std::string text = hex + "\r\n";
    test::WriteFileBytes(path, Bytes(text.begin(), text.end()));
  }

  // `directory` must end in a backslash, because the search pattern and the names found are added
  // to it directly. Failures to delete are ignored.
  static void RemoveTree(const std::string& directory) {
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((directory + "*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
      do {
        const std::string name = found.cFileName;
        // Following these two entries would walk the same folder again or climb to its parent.
        if (name == "." || name == "..") continue;
        if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
          RemoveTree(directory + name + "\\");
        } else {
          DeleteFileA((directory + name).c_str());
        }
      } while (FindNextFileA(search, &found));
      // Closed before the folder is removed, since an open search can keep it in place.
      FindClose(search);
    }
    RemoveDirectoryA(directory.c_str());
  }
};

const LoadedModule& Quorvel() { return setting->quorvel; }

class HostTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test's body, so no test calls through a null
  // pointer.
  void SetUp() override {
    ASSERT_NE(Quorvel().module, nullptr) << "LoadLibraryA failed: " << GetLastError();
    ASSERT_NE(Quorvel().encrypt, nullptr);
    ASSERT_NE(Quorvel().decrypt, nullptr);
  }
};

// --- The module as the loader sees it ---------------------------------------

TEST_F(HostTest, ExportsExactlyTheTwoFunctionsByNameAndOrdinal) {
  std::string module_name;
  // ReadExports lists the functions by their place in the address table, so index 0 is the lowest
  // ordinal, and the indexes in the table below rely on that.
  const std::vector<Export> exports = ReadExports(Quorvel().module, &module_name);
  EXPECT_STREQ(module_name.c_str(), "Quorvel.dll");
  ASSERT_EQ(exports.size(), 2u);
  EXPECT_EQ(exports[0].name, "QuorvelEncrypt");
  EXPECT_EQ(exports[0].ordinal, 1);
  EXPECT_EQ(exports[1].name, "QuorvelDecrypt");
  EXPECT_EQ(exports[1].ordinal, 2);
  const struct {
    const char* name;
    WORD ordinal;
    std::size_t index;
  } cases[] = {{"QuorvelEncrypt", 1, 0}, {"QuorvelDecrypt", 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FARPROC by_name = GetProcAddress(Quorvel().module, c.name);
    // MAKEINTRESOURCEA puts the ordinal where the name's pointer goes; GetProcAddress takes such a
    // small value as an ordinal. Both ways must lead to the address read from the table.
    const FARPROC by_ordinal = GetProcAddress(Quorvel().module, MAKEINTRESOURCEA(c.ordinal));
    ASSERT_NE(by_name, nullptr);
    EXPECT_EQ(by_name, by_ordinal);
    EXPECT_EQ(reinterpret_cast<const void*>(by_name), exports[c.index].address);
  }
  // Decorated names (stdcall or C++) are not there.
  for (const char* name :
       {"_QuorvelEncrypt", "QuorvelEncrypt@12", "_QuorvelEncrypt@12", "DllMain"}) {
    EXPECT_EQ(GetProcAddress(Quorvel().module, name), nullptr) << name;
  }
}

TEST_F(HostTest, NeedsOnlyTheSystemsOwnDlls) {
  const char* const allowed[] = {"KERNEL32.dll", "USER32.dll", "msvcrt.dll"};
  const std::vector<std::string> dlls = ReadImportedDlls(Quorvel().module);
  // With an empty list the loop below would pass without checking anything.
  EXPECT_FALSE(dlls.empty());
  for (const std::string& dll : dlls) {
    bool known = false;
    // Compared without case, because import tables spell DLL names in either case.
    for (const char* name : allowed) known = known || lstrcmpiA(dll.c_str(), name) == 0;
    EXPECT_TRUE(known) << "imports " << dll;
  }
}

TEST_F(HostTest, LoadingWidensTheErrorModeAndKeepsTheHostsFlags) {
  // The host had one flag set before the load; afterwards that flag must still be there with two
  // more beside it.
  EXPECT_EQ(setting->error_mode_before, static_cast<DWORD>(SEM_NOGPFAULTERRORBOX));
  EXPECT_EQ(
      setting->error_mode_after,
      static_cast<DWORD>(SEM_NOGPFAULTERRORBOX | SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX));
}

// Reads the raw version resource: the names of the values in one block.
std::vector<std::wstring> ValueNames(const std::uint8_t* block) {
  // Each entry: WORD length, WORD value length, WORD type, the key (UTF-16,
  // NUL-terminated), padding to 4 bytes, the value, padding, the children.
  const auto align = [](std::size_t offset) { return (offset + 3) & ~std::size_t{3}; };
  // Works for blocks that have no value of their own, because it goes from the key straight to the
  // children. For the key "080404B0" the first child is at 6 + 9 * 2 = 24, which is already a
  // multiple of 4.
  std::vector<std::wstring> names;
  const auto length = *reinterpret_cast<const WORD*>(block);
  const auto* key = reinterpret_cast<const wchar_t*>(block + 6);
  std::size_t offset = align(6 + (std::wcslen(key) + 1) * 2);
  while (offset < length) {
    const std::uint8_t* child = block + offset;
    const auto child_length = *reinterpret_cast<const WORD*>(child);
    // A zero length would leave the offset where it is and the loop would not end.
    if (child_length == 0) break;
    names.emplace_back(reinterpret_cast<const wchar_t*>(child + 6));
    // An entry's length leaves out the padding that follows it, so the next one starts at the
    // rounded-up offset.
    offset = align(offset + child_length);
  }
  return names;
}

TEST_F(HostTest, VersionResourceHasEveryFieldAsDeployed) {
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeA(setting->dll.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(setting->dll.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  // The pointers VerQueryValue gives point into `info`; they are not freed and hold as long as
  // that buffer does.
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  ASSERT_EQ(fixed_size, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);
  // Only the flag bits that the mask marks as valid count.
  EXPECT_EQ(fixed->dwFileFlags & fixed->dwFileFlagsMask, 0u);
  EXPECT_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  WORD* translation = nullptr;
  UINT translation_size = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &translation_size));
  // Four bytes are a single pair of language and code page. Its two words, written as hex digits,
  // make up the block name 080404B0 used in the paths below.
  ASSERT_EQ(translation_size, 4u);
  EXPECT_EQ(translation[0], 0x0804);
  EXPECT_EQ(translation[1], 0x04B0);

  const struct {
    const char* name;
    const char* value;
  } strings[] = {
      {"CompanyName", ""},
      {"FileDescription", "Quorvel DLL"},
      {"FileVersion", "1, 0, 0, 1"},
      {"InternalName", "Quorvel"},
      {"LegalTrademarks", ""},
      {"OriginalFilename", "Quorvel.DLL"},
      {"ProductName", "Quorvel Dynamic Link Library"},
      {"ProductVersion", "1, 0, 0, 1"},
  };
  for (const auto& s : strings) {
    SCOPED_TRACE(s.name);
    char* value = nullptr;
    UINT value_size = 0;
    const std::string path = std::string("\\StringFileInfo\\080404B0\\") + s.name;
    ASSERT_TRUE(
        VerQueryValueA(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &value_size));
    // An entry without a value may come back with size 0, where the pointer must not be read as
    // text.
    EXPECT_EQ(std::string(value != nullptr && value_size > 0 ? value : ""), s.value);
  }

  // The string table holds those values and no others, and is the only one.
  const std::uint8_t* table = nullptr;
  UINT table_size = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo",
                             reinterpret_cast<void**>(const_cast<std::uint8_t**>(&table)),
                             &table_size));
  // The key is 14 characters and a terminator, 30 bytes, after a header of 6. The sum of 36 needs
  // no padding, so the entry begins 36 bytes before its first child. The comparison below confirms
  // that before the entry is used.
  const std::uint8_t* string_file_info = table - 6 - sizeof(L"StringFileInfo");
  // VerQueryValue points at the value of an entry; step back to the entry
  // itself when the key is where it should be.
  const std::vector<std::wstring> tables =
      std::wcscmp(reinterpret_cast<const wchar_t*>(string_file_info + 6), L"StringFileInfo") == 0
          ? ValueNames(string_file_info)
          : std::vector<std::wstring>{};
  ASSERT_EQ(tables, std::vector<std::wstring>{L"080404B0"});
  // (6 + 30 + 3) rounded down to a multiple of 4 is 36, the offset of the first string table,
  // shown above to be the only one.
  const std::uint8_t* block = string_file_info + ((6 + sizeof(L"StringFileInfo") + 3) & ~3u);
  std::vector<std::wstring> expected;
  for (const auto& s : strings) {
    // Widens character by character, which is right for these names because they are plain ASCII.
    expected.emplace_back(s.name, s.name + std::strlen(s.name));
  }
  // The order of the names counts here too, not only which ones are present.
  EXPECT_EQ(ValueNames(block), expected);
}

// --- Calls --------------------------------------------------------------------

#if defined(__i386__)
TEST_F(HostTest, CallerPopsTheArgumentsAndAnyStackAlignmentWorks) {
  test::WriteFileBytes("cdecl.bin", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  // The third argument must make no difference, so its values include both ends of the range and
  // one with just the top bit set.
  const std::uint32_t reserved_values[] = {0, 1, 0x80000000u, 0xFFFFFFFFu, 0xDEADBEEFu};
  // Zero to three extra words shift the stack by 0, 4, 8 or 12 bytes, which covers every 4-byte
  // position within 16 bytes.
  for (std::uint32_t misalign = 0; misalign < 4; ++misalign) {
    for (std::uint32_t reserved : reserved_values) {
      SCOPED_TRACE(testing::Message() << "misalign " << misalign << " reserved " << reserved);
      const RawCall encrypted =
          CallCdecl3(reinterpret_cast<const void*>(Quorvel().encrypt),
                     reinterpret_cast<std::uint32_t>("cdecl.bin"),
                     reinterpret_cast<std::uint32_t>("cdecl.enc"), reserved, misalign);
      EXPECT_EQ(encrypted.popped, 0);
      // The result is in the low byte; whatever the other 24 bits of eax hold is not checked.
      EXPECT_EQ(encrypted.eax & 0xFF, 1u);
      const RawCall decrypted =
          CallCdecl3(reinterpret_cast<const void*>(Quorvel().decrypt),
                     reinterpret_cast<std::uint32_t>("cdecl.enc"),
                     reinterpret_cast<std::uint32_t>("cdecl.out"), reserved, misalign);
      EXPECT_EQ(decrypted.popped, 0);
      EXPECT_EQ(decrypted.eax & 0xFF, 1u);
      EXPECT_EQ(test::ReadFileBytes("cdecl.out").value(), test::ReadFileBytes("cdecl.bin").value());
      // A failure (its box caught and dismissed) gives exactly 0.
      BeginBoxCapture();
      const RawCall failed =
          CallCdecl3(reinterpret_cast<const void*>(Quorvel().encrypt),
                     reinterpret_cast<std::uint32_t>("missing.bin"),
                     reinterpret_cast<std::uint32_t>("cdecl.never"), reserved, misalign);
      // One recorded call shows that the failure was reported, and the hook has answered its box,
      // without which the call would not return.
      EXPECT_EQ(EndBoxCapture().calls.size(), 1u);
      EXPECT_EQ(failed.popped, 0);
      EXPECT_EQ(failed.eax & 0xFF, 0u);
    }
  }
}
#endif

#if defined(__x86_64__)
// The x64 convention: whatever the upper half of r8 holds beside the reserved
// value, the result is AL alone, and rbx, rsi, rdi, r12 to r14 and xmm6 to
// xmm15 come back as they were (the engines use sixteen vector registers).
TEST_F(HostTest, Win64CallKeepsTheCalleeSavedRegistersAndTakesTheResultFromAl) {
  test::WriteFileBytes("win64.bin", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9});
  Win64Call before;
  // Each register gets a value of its own, so one restored from the wrong place is noticed as well
  // as one that was lost.
  for (int i = 0; i < kWin64SavedRegisters; ++i) before.registers[i] = 0x5A5A000011110000u + i;
  for (int i = 0; i < kWin64SavedXmm; ++i) {
    // One flipped bit sets each xmm register apart: for xmm6 it is bit 0 of the low half and bit
    // 63 of the high half, for xmm7 bits 1 and 62.
    before.xmm[i][0] = 0x0123456789ABCDEFu ^ (std::uint64_t{1} << i);
    before.xmm[i][1] = 0xFEDCBA9876543210u ^ (std::uint64_t{1} << (63 - i));
  }
  // 0xDEADBEEF00000000 has a zero lower half under a filled upper half, as a 32-bit argument may
  // arrive in a 64-bit register.
  const std::uint64_t r8_values[] = {0, 1, 0xFFFFFFFFu, 0xDEADBEEF00000000u, 0xFFFFFFFFFFFFFFFFu};
  const auto expect_kept = [&before](const Win64Call& after) {
    for (int i = 0; i < kWin64SavedRegisters; ++i)
      EXPECT_EQ(after.registers[i], before.registers[i]) << i;
    for (int i = 0; i < kWin64SavedXmm; ++i) {
      // Index 0 stands for xmm6, so the message adds 6.
      EXPECT_EQ(after.xmm[i][0], before.xmm[i][0]) << "xmm" << i + 6;
      EXPECT_EQ(after.xmm[i][1], before.xmm[i][1]) << "xmm" << i + 6;
    }
  };
  for (std::uint64_t r8 : r8_values) {
    SCOPED_TRACE(testing::Message() << "r8 " << std::hex << r8);
    const Win64Call encrypted = CallWin64(reinterpret_cast<const void*>(Quorvel().encrypt),
                                          "win64.bin", "win64.enc", r8, before);
    EXPECT_EQ(encrypted.rax & 0xFF, 1u);
    expect_kept(encrypted);
    const Win64Call decrypted = CallWin64(reinterpret_cast<const void*>(Quorvel().decrypt),
                                          "win64.enc", "win64.out", r8, before);
    EXPECT_EQ(decrypted.rax & 0xFF, 1u);
    expect_kept(decrypted);
    EXPECT_EQ(test::ReadFileBytes("win64.out").value(), test::ReadFileBytes("win64.bin").value());
    // A failure (its box caught and dismissed) gives exactly 0.
    BeginBoxCapture();
    const Win64Call failed = CallWin64(reinterpret_cast<const void*>(Quorvel().encrypt),
                                       "missing.bin", "win64.never", r8, before);
    EXPECT_EQ(EndBoxCapture().calls.size(), 1u);
    EXPECT_EQ(failed.rax & 0xFF, 0u);
    expect_kept(failed);
  }
}
#endif

TEST_F(HostTest, WritesTheBytesOfTheFormatFixture) {
  // The same bytes as libquorvel.so writes for the same key and source.
  ASSERT_EQ(setting->fixture.key_hex.size(), 32u);
  // Without files the loop would check nothing and the test would still pass.
  ASSERT_FALSE(setting->fixture.files.empty());
  for (const FixtureFile& file : setting->fixture.files) {
    SCOPED_TRACE(test::ToHex(file.source));
    test::WriteFileBytes("fixture.bin", file.source);
    // The capture is there to prove that a successful call shows no box; it is closed in each
    // round so that a box is put down to the right file.
    BeginBoxCapture();
    EXPECT_EQ(Quorvel().encrypt("fixture.bin", "fixture.enc", 0), 1);
    EXPECT_EQ(test::ReadFileBytes("fixture.enc").value(), file.cipher);
    EXPECT_EQ(Quorvel().decrypt("fixture.enc", "fixture.out", 0), 1);
    EXPECT_EQ(test::ReadFileBytes("fixture.out").value(), file.source);
    const CapturedBoxes captured = EndBoxCapture();
    EXPECT_TRUE(captured.calls.empty());
    EXPECT_TRUE(captured.boxes.empty());
  }
}

TEST_F(HostTest, RoundTripsAroundEveryBlockBoundary) {
  auto random = test::SeededGenerator("host round trips");
  // Up to 70 passes the multiples of 8 from 0 to 64 with the lengths on both sides of them.
  for (std::size_t length = 0; length <= 70; ++length) {
    SCOPED_TRACE(length);
    Bytes source(length);
    for (auto& byte : source) byte = static_cast<std::uint8_t>(random());
    test::WriteFileBytes("round.bin", source);
    ASSERT_EQ(Quorvel().encrypt("round.bin", "round.enc", 0), 1);
    const Bytes cipher = test::ReadFileBytes("round.enc").value();
    // The output is the source rounded up to whole blocks of 8 and one trailer byte, the digit of
    // length % 8. Length 9 gives 17 bytes ending in '1', length 70 gives 73 ending in '6', and
    // length 0 gives the single byte '0'.
    ASSERT_EQ(cipher.size(), (length + 7) / 8 * 8 + 1);
    EXPECT_EQ(cipher.back(), '0' + length % 8);
    ASSERT_EQ(Quorvel().decrypt("round.enc", "round.out", 0), 1);
    EXPECT_EQ(test::ReadFileBytes("round.out").value(), source);
  }
}

TEST_F(HostTest, PathsGoToTheRunTimeUnchanged) {
  // A run can name the code page it was set up for; the check then catches one that took no
  // effect.
  if (setting->expected_code_page != 0) {
    ASSERT_EQ(GetACP(), setting->expected_code_page);
  }
  const Bytes source = {'r', 'e', 'l', 'a', 't', 'i', 'v', 'e', '!', '\n'};
  CreateDirectoryA("sub", nullptr);
  test::WriteFileBytes("sub\\plain.txt", source);
  // Relative to the current directory, with either separator and "..".
  ASSERT_EQ(Quorvel().encrypt("sub\\plain.txt", "sub/../plain.enc", 0), 1);
  ASSERT_EQ(Quorvel().decrypt(".\\plain.enc", "sub/plain.out", 0), 1);
  // Read back by its full path, which shows that the DLL resolved the relative name against the
  // current directory.
  EXPECT_EQ(test::ReadFileBytes(setting->work + "sub\\plain.out"), source);

  // A name outside ASCII, in the ANSI code page: the DLL must pass the bytes
  // on as they are, so the file is the one of that name in UTF-16 too.
  const wchar_t* const candidates[] = {L"\u6587\u4EF6", L"caf\u00E9", L"\u0444\u0430\u0439\u043B"};
  std::wstring wide;
  std::string narrow;
  for (const wchar_t* candidate : candidates) {
    char buffer[64];
    BOOL lossy = FALSE;
    // Without WC_NO_BEST_FIT_CHARS a letter could be replaced by a similar one, such as e for é,
    // without being reported as lossy.
    const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, candidate, -1, buffer,
                                           sizeof buffer, nullptr, &lossy);
    if (length > 0 && !lossy) {
      wide = candidate;
      // The length counts the terminator, because -1 was passed as the size of the source. In a
      // single-byte code page "café" gives 5, of which 4 are kept.
      narrow.assign(buffer, static_cast<std::size_t>(length - 1));
      break;
    }
  }
  ASSERT_FALSE(narrow.empty()) << "no candidate name in code page " << GetACP();
  bool outside_ascii = false;
  for (char c : narrow)
    outside_ascii = outside_ascii || (static_cast<unsigned char>(c) & 0x80) != 0;
  // An all-ASCII name would pass whatever the DLL did with the bytes.
  ASSERT_TRUE(outside_ascii);
  // Made under its UTF-16 name and then opened by the DLL under the narrow one. The encrypted file
  // is looked up the other way round, so both reading and writing are covered.
  std::FILE* created = _wfopen((wide + L".txt").c_str(), L"wb");
  ASSERT_NE(created, nullptr);
  std::fwrite(source.data(), 1, source.size(), created);
  std::fclose(created);
  ASSERT_EQ(Quorvel().encrypt((narrow + ".txt").c_str(), (narrow + ".enc").c_str(), 0), 1);
  EXPECT_NE(GetFileAttributesW((wide + L".enc").c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_EQ(Quorvel().decrypt((narrow + ".enc").c_str(), (narrow + ".out").c_str(), 0), 1);
  EXPECT_EQ(test::ReadFileBytes(narrow + ".out"), source);
}

TEST_F(HostTest, KeyFileNamedByTheEnvironmentWins) {
  test::WriteFileBytes("env.bin", Bytes{'k', 'e', 'y', 's'});
  // Made with the default key before the variable is set, for the comparison below.
  ASSERT_EQ(Quorvel().encrypt("env.bin", "env-default.enc", 0), 1);
  HostEnvironment::WriteKey("other.key", "00112233445566778899AABBCCDDEEFF");
  // Set the way any host can, whatever its run-time library: in the
  // process's environment.
  SetEnvironmentVariableA("QUORVEL_KEY_FILE", "other.key");
  const QuorvelResult encrypted = Quorvel().encrypt("env.bin", "env-other.enc", 0);
  const QuorvelResult decrypted = Quorvel().decrypt("env-other.enc", "env.out", 0);
  // Removed before the assertions, because a failed ASSERT leaves the test and the variable would
  // change the key for the tests after it.
  SetEnvironmentVariableA("QUORVEL_KEY_FILE", nullptr);
  ASSERT_EQ(encrypted, 1);
  ASSERT_EQ(decrypted, 1);
  // The same source gives other bytes, which shows that another key was in use; the round trip
  // alone would succeed with either.
  EXPECT_NE(test::ReadFileBytes("env-other.enc").value(),
            test::ReadFileBytes("env-default.enc").value());
  EXPECT_EQ(test::ReadFileBytes("env.out").value(), test::ReadFileBytes("env.bin").value());
}

TEST_F(HostTest, SeveralThreadsEncryptAtOnce) {
  constexpr int kThreads = 8;
  std::vector<Bytes> sources(kThreads);
  auto random = test::SeededGenerator("host threads");
  for (int t = 0; t < kThreads; ++t) {
    // The lengths differ, 20000 for the first thread and 20259 for the last, so output mixed up
    // between threads shows in the size too.
    sources[t].resize(20000 + 37 * t);
    for (auto& byte : sources[t]) byte = static_cast<std::uint8_t>(random());
    test::WriteFileBytes("thread" + std::to_string(t) + ".bin", sources[t]);
  }
  // The hook is on this thread only, but the spy records the calls of every thread, so the empty
  // list expected below speaks for the workers as well.
  BeginBoxCapture();
  // Each thread writes its own element, so no lock is needed, and they are read after the join. A
  // -1 left over would mean that a thread stored no result.
  std::vector<int> results(kThreads, -1);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &results] {
      const std::string name = "thread" + std::to_string(t);
      int ok = 1;
      // Stops at the first failing round, so a later success cannot hide it.
      for (int round = 0; round < 3 && ok == 1; ++round) {
        ok = Quorvel().encrypt((name + ".bin").c_str(), (name + ".enc").c_str(), 0) == 1 &&
             Quorvel().decrypt((name + ".enc").c_str(), (name + ".out").c_str(), 0) == 1;
      }
      results[t] = ok;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(EndBoxCapture().calls.empty());
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    EXPECT_EQ(results[t], 1);
    EXPECT_EQ(test::ReadFileBytes("thread" + std::to_string(t) + ".out"), sources[t]);
    // For 20037 bytes this is 20044 / 8 = 2505 blocks, 20040 bytes, and the trailer: 20041.
    EXPECT_EQ(test::ReadFileBytes("thread" + std::to_string(t) + ".enc").value().size(),
              (sources[t].size() + 7) / 8 * 8 + 1);
  }
}

// --- Failures and their boxes -------------------------------------------------

std::wstring Widen(const std::string& text) {
  // Uses the ANSI code page, in which MessageBoxA takes its text. An empty string, or one too long
  // for the buffer, gives an empty result.
  wchar_t buffer[1024];
  const int length =
      MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), buffer, 1024);
  return std::wstring(buffer, length > 0 ? length : 0);
}

// Checks one failed call: result 0, one MessageBoxA call with `text`
// (bytes), the caption and the flags, and one box on screen with the same,
// owned by `owner`.
void ExpectOneBox(const CapturedBoxes& captured, QuorvelResult result, const std::string& text,
                  const std::string& caption = "Quorvel", HWND owner = nullptr) {
  // A failed ASSERT in this function returns from here only; the calling test goes on, so it must
  // check for itself whatever it indexes afterwards.
  EXPECT_EQ(result, 0);
  ASSERT_EQ(captured.calls.size(), 1u);
  const BoxArguments& call = captured.calls[0];
  // Compared as hex, so a mismatch prints readable digits even for text outside ASCII.
  EXPECT_EQ(test::ToHex(reinterpret_cast<const std::uint8_t*>(call.text.data()), call.text.size()),
            test::ToHex(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_EQ(call.caption, caption);
  EXPECT_EQ(call.type, kBoxType);
  EXPECT_EQ(call.owner, owner);
  // The box must come up on the thread that made the call; the hook of another thread would not
  // see it.
  EXPECT_EQ(call.thread, GetCurrentThreadId());
  ASSERT_EQ(captured.boxes.size(), 1u) << "the box was not shown";
  const BoxSeen& box = captured.boxes[0];
  // The box's own text control drops the line feed at the end.
  std::wstring shown = Widen(text);
  EXPECT_TRUE(box.text == shown || box.text + L"\n" == shown);
  EXPECT_EQ(box.caption, Widen(caption));
  EXPECT_EQ(box.owner, owner);
  EXPECT_TRUE(box.has_ok);
  EXPECT_FALSE(box.has_other_button);
  EXPECT_TRUE(box.exclamation_icon);
  EXPECT_EQ(box.ex_style & WS_EX_TOPMOST, 0u);
}

enum class Call { Encrypt, Decrypt };

TEST_F(HostTest, EachFailureShowsItsTextOnceWithoutOwner) {
  test::WriteFileBytes("present.bin", Bytes{'p', 'r', 'e', 's', 'e', 'n', 't'});
  // One block of 8 bytes and then a trailer that is not a digit.
  test::WriteFileBytes("bad-trailer.enc", Bytes{1, 2, 3, 4, 5, 6, 7, 8, 'x'});
  const struct {
    const char* what;
    Call call;
    const char* source;
    const char* destination;
    const char* text;
    const char* must_not_exist;
  } cases[] = {
      {"encrypt: missing source", Call::Encrypt, "missing.bin", "never.enc", kSourceOpenFailed,
       "never.enc"},
      {"encrypt: null source", Call::Encrypt, nullptr, "never.enc", kSourceOpenFailed, "never.enc"},
      {"encrypt: source is a folder", Call::Encrypt, "sub", "never.enc", kSourceOpenFailed,
       "never.enc"},
      {"encrypt: destination folder missing", Call::Encrypt, "present.bin", "no-such-dir\\x.enc",
       kPemFailure, nullptr},
      {"encrypt: null destination", Call::Encrypt, "present.bin", nullptr, kPemFailure, nullptr},
      {"decrypt: missing source", Call::Decrypt, "missing.enc", "never.out", kPemFailure,
       "never.out"},
      {"decrypt: destination folder missing", Call::Decrypt, "present.bin", "no-such-dir\\x.out",
       kPrmFailure, nullptr},
      {"decrypt: null destination", Call::Decrypt, "present.bin", nullptr, kPrmFailure, nullptr},
      {"encrypt: same file", Call::Encrypt, "present.bin", ".\\PRESENT.BIN", "", nullptr},
      {"decrypt: bad trailer", Call::Decrypt, "bad-trailer.enc", "bad-trailer.out", "", nullptr},
  };
  // Needed by the case that passes a folder as the source. Another test may have made it already,
  // and the failure to make it again does no harm.
  CreateDirectoryA("sub", nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case has a capture of its own, so its counts do not include the box of the case before.
    BeginBoxCapture();
    const Function function = c.call == Call::Encrypt ? Quorvel().encrypt : Quorvel().decrypt;
    const QuorvelResult result = function(c.source, c.destination, 0);
    const CapturedBoxes captured = EndBoxCapture();
    if (*c.text != '\0') {
      ExpectOneBox(captured, result, c.text);
    } else {
      // The texts of the failures the deployed library did not detect.
      ASSERT_EQ(captured.calls.size(), 1u);
      // The recorded text is compared with itself here, so this checks the result, caption, flags,
      // owner and the box on screen; of the wording only the beginning is fixed, in the next
      // check.
      ExpectOneBox(captured, result, captured.calls[0].text);
      EXPECT_EQ(captured.calls[0].text.compare(0, 6, "Sorry,"), 0) << captured.calls[0].text;
    }
    if (c.must_not_exist != nullptr) {
      // A source that cannot be opened must not leave a new destination behind.
      EXPECT_FALSE(Exists(c.must_not_exist));
    }
  }
  // Neither the same-file refusal nor the bad trailer destroyed anything.
  EXPECT_EQ(test::ReadFileBytes("present.bin").value(), (Bytes{'p', 'r', 'e', 's', 'e', 'n', 't'}));
  // value() throws when there is no file, so this asks for an output that exists and holds no
  // bytes.
  EXPECT_TRUE(test::ReadFileBytes("bad-trailer.out").value().empty());
}

// The key file is never a destination, under any spelling of its name.
TEST_F(HostTest, KeyFileAsDestinationIsRefusedAndKept) {
  test::WriteFileBytes("guarded.bin", Bytes{'g', 'u', 'a', 'r', 'd'});
  HostEnvironment::WriteKey("guard.key", "00112233445566778899AABBCCDDEEFF");
  // Read back from disk, so the later comparisons include the line end that WriteKey adds.
  const Bytes key = test::ReadFileBytes("guard.key").value();
  SetEnvironmentVariableA("QUORVEL_KEY_FILE", "guard.key");
  // The second spelling differs in case and adds a folder part but names the same file, so
  // comparing the two names as strings would not be enough to notice it.
  for (const char* destination : {"guard.key", ".\\GUARD.KEY"}) {
    for (const Call call : {Call::Encrypt, Call::Decrypt}) {
      SCOPED_TRACE(std::string(destination) + (call == Call::Encrypt ? ", encrypt" : ", decrypt"));
      BeginBoxCapture();
      const Function function = call == Call::Encrypt ? Quorvel().encrypt : Quorvel().decrypt;
      const QuorvelResult result = function("guarded.bin", destination, 0);
      ExpectOneBox(EndBoxCapture(), result, "Sorry,destination is the key file!\n");
      EXPECT_EQ(test::ReadFileBytes("guard.key").value(), key);
    }
  }
  // The assertions inside ExpectOneBox return only from there, so a failed one does not skip this
  // reset.
  SetEnvironmentVariableA("QUORVEL_KEY_FILE", nullptr);
}

TEST_F(HostTest, DecryptionLeavesTheDestinationWhenTheSourceIsMissing) {
  // Old content in the destination makes it visible if the call empties the file before it finds
  // the source missing.
  test::WriteFileBytes("kept.out", Bytes{'k', 'e', 'p', 't'});
  BeginBoxCapture();
  const QuorvelResult result = Quorvel().decrypt("missing.enc", "kept.out", 0);
  ExpectOneBox(EndBoxCapture(), result, kPemFailure);
  EXPECT_EQ(test::ReadFileBytes("kept.out").value(), (Bytes{'k', 'e', 'p', 't'}));
}

TEST_F(HostTest, WriteFailureShowsTheWriteText) {
  // Wine reaches the Unix device of a full disk through drive Z:.
  const char* full = "Z:\\dev\\full";
  // Opening the full device succeeds, as nothing is written yet. Where the path does not exist the
  // open fails and the test is skipped.
  std::FILE* probe = std::fopen(full, "wb");
  if (probe == nullptr) {
    GTEST_SKIP() << full << " cannot be opened here";
  }
  std::fclose(probe);
  test::WriteFileBytes("big.bin", Bytes(100000, 0x5A));
  test::WriteFileBytes("small.bin", Bytes{'s', 'm', 'a', 'l', 'l'});
  // Written to the ordinary disk first: the decrypt case needs a valid source of 9 bytes, one
  // block and the trailer.
  ASSERT_EQ(Quorvel().encrypt("small.bin", "small.enc", 0), 1);
  // Large writes fail on the way; small ones only when the stream is
  // flushed at the end, which must not pass for success either.
  const struct {
    Call call;
    const char* source;
  } cases[] = {
      {Call::Encrypt, "big.bin"}, {Call::Encrypt, "small.bin"}, {Call::Decrypt, "small.enc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    BeginBoxCapture();
    const Function function = c.call == Call::Encrypt ? Quorvel().encrypt : Quorvel().decrypt;
    const QuorvelResult result = function(c.source, full, 0);
    ExpectOneBox(EndBoxCapture(), result, kWriteFailure);
  }
}

TEST_F(HostTest, MissingKeyFileIsReportedBeforeAnyFileIsTouched) {
  test::WriteFileBytes("nokey.bin", Bytes{'n', 'o'});
  test::WriteFileBytes("nokey.out", Bytes{'o', 'l', 'd'});
  // The key is renamed, not deleted, so that it can be put back unchanged for the other tests.
  ASSERT_TRUE(MoveFileA("Quorvel.key", "Quorvel.key.away"));
  BeginBoxCapture();
  const QuorvelResult encrypted = Quorvel().encrypt("nokey.bin", "nokey.out", 0);
  const CapturedBoxes captured = EndBoxCapture();
  // Put back before the captured boxes are checked, because a failed ASSERT would otherwise leave
  // the later tests without a key.
  ASSERT_TRUE(MoveFileA("Quorvel.key.away", "Quorvel.key"));
  ASSERT_EQ(captured.calls.size(), 1u);
  ExpectOneBox(captured, encrypted, captured.calls[0].text);
  // It says where the key was looked for: beside the DLL, named after it.
  EXPECT_NE(captured.calls[0].text.find(setting->work + "Quorvel.key"), std::string::npos)
      << captured.calls[0].text;
  // The old content proves that the missing key was noticed before the destination was opened for
  // writing.
  EXPECT_EQ(test::ReadFileBytes("nokey.out").value(), (Bytes{'o', 'l', 'd'}));
}

// A window class of the host's own for the owner tests.
HWND MakeWindow(DWORD style, HWND owner) {
  // Registered on the first call and kept for the process, since registering the same class name
  // again would fail.
  static ATOM atom = [] {
    WNDCLASSA window_class = {};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.hInstance = GetModuleHandleA(nullptr);
    window_class.lpszClassName = "QuorvelHostTestWindow";
    return RegisterClassA(&window_class);
  }();
  // The class is given by its atom, a small number that the call accepts in place of the name's
  // pointer.
  return CreateWindowExA(0, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(atom)), "host", style,
                         10, 10, 200, 100, owner, nullptr, GetModuleHandleA(nullptr), nullptr);
}

void PumpMessages() {
  // Handles what is waiting and returns when the queue is empty, without waiting for more.
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
}

TEST_F(HostTest, NoActiveWindowMeansNoOwner) {
  // A window left active by another test would become the owner and change what is checked here.
  ASSERT_EQ(GetActiveWindow(), nullptr);
  BeginBoxCapture();
  const QuorvelResult result = Quorvel().encrypt("missing.bin", "never.enc", 0);
  ExpectOneBox(EndBoxCapture(), result, kSourceOpenFailed, "Quorvel", nullptr);
}

TEST_F(HostTest, OwnedPopupOwnsTheBoxAndItsTopWindowIsDisabledMeanwhile) {
  const HWND main = MakeWindow(WS_OVERLAPPEDWINDOW | WS_VISIBLE, nullptr);
  ASSERT_NE(main, nullptr);
  const HWND popup = MakeWindow(WS_POPUP | WS_CAPTION | WS_VISIBLE, main);
  ASSERT_NE(popup, nullptr);
  SetActiveWindow(popup);
  PumpMessages();
  // The cases depend on the pop-up really being active, so the test stops here if the system did
  // not activate it.
  ASSERT_EQ(GetActiveWindow(), popup);

  const struct {
    const char* what;
    HWND active;
    HWND owner;
    bool main_enabled_before;
  } cases[] = {
      {"the pop-up active: it owns the box, its top window is disabled", popup, popup, true},
      {"the top window active: it owns the box, the system disables it", main, main, true},
      {"a top window the host disabled stays disabled", popup, popup, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Sets the main window's state afresh for each row; the last row begins with it disabled.
    EnableWindow(main, c.main_enabled_before);
    SetActiveWindow(c.active);
    PumpMessages();
    ASSERT_EQ(GetActiveWindow(), c.active);
    BeginBoxCapture();
    // Repeated in every round, because EndBoxCapture forgets the window.
    WatchWindowWhileBoxIsUp(main);
    const QuorvelResult result = Quorvel().encrypt("missing.bin", "never.enc", 0);
    const CapturedBoxes captured = EndBoxCapture();
    ExpectOneBox(captured, result, kSourceOpenFailed, "Quorvel", c.owner);
    ASSERT_EQ(captured.boxes.size(), 1u);
    // This state is read before the system disables the box's owner, so the main window must
    // already be disabled by then in every row, even where it owns the box itself.
    EXPECT_FALSE(captured.boxes[0].watched_enabled_at_creation)
        << "the top window was enabled when the box was made";
    EXPECT_FALSE(captured.boxes[0].watched_enabled)
        << "the top window was enabled while the box was up";
    // The state found before the call must come back: enabled again in the first two rows, still
    // disabled in the third. The comparison with FALSE turns the BOOL into a bool.
    EXPECT_EQ(IsWindowEnabled(main) != FALSE, c.main_enabled_before);
    EXPECT_TRUE(IsWindowEnabled(popup));
  }
  // The pop-up goes first, since destroying its owner would destroy it too. With both gone, no
  // window of this test stays active for the next one.
  DestroyWindow(popup);
  DestroyWindow(main);
  PumpMessages();
}

TEST_F(HostTest, RenamedCopyShowsItsOwnNameAndUsesItsOwnKeyFile) {
  // The name has two dots, and only the last part counts as the extension: the caption must be
  // "Quorvel.v2" and the key file Quorvel.v2.key.
  const std::string copy = setting->work + "Quorvel.v2.dll";
  ASSERT_TRUE(CopyFileA(setting->dll.c_str(), copy.c_str(), FALSE));
  HostEnvironment::WriteKey("Quorvel.v2.key", "00112233445566778899AABBCCDDEEFF");
  const LoadedModule renamed = Load(copy);
  ASSERT_NE(renamed.module, nullptr);
  // The same handle would mean that the rest of the test was talking to the first DLL.
  ASSERT_NE(renamed.module, Quorvel().module);
  ASSERT_NE(renamed.encrypt, nullptr);

  BeginBoxCapture();
  const QuorvelResult result = renamed.encrypt("missing.bin", "never.enc", 0);
  ExpectOneBox(EndBoxCapture(), result, kSourceOpenFailed, "Quorvel.v2");

  // Its key is Quorvel.v2.key: what it encrypts, Quorvel.dll cannot read back.
  test::WriteFileBytes("renamed.bin", Bytes{'r', 'e', 'n', 'a', 'm', 'e', 'd', '!', '?'});
  ASSERT_EQ(renamed.encrypt("renamed.bin", "renamed.enc", 0), 1);
  ASSERT_EQ(renamed.decrypt("renamed.enc", "renamed.out", 0), 1);
  EXPECT_EQ(test::ReadFileBytes("renamed.out").value(), test::ReadFileBytes("renamed.bin").value());
  // Decrypting with the wrong key still returns 1: the trailer digit is valid, and the only sign
  // of the wrong key is that the content differs.
  ASSERT_EQ(Quorvel().decrypt("renamed.enc", "renamed-wrong.out", 0), 1);
  EXPECT_NE(test::ReadFileBytes("renamed-wrong.out").value(),
            test::ReadFileBytes("renamed.bin").value());
  // Released here so that TearDown can delete the copy along with the work folder.
  FreeLibrary(renamed.module);
}

}  // namespace
}  // namespace quorvel::host

// GoogleTest takes ownership of the environment and deletes it. Its SetUp runs inside
// RUN_ALL_TESTS, before the first test, so the DLL is not yet loaded when the environment is
// registered.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new quorvel::host::HostEnvironment);
  return RUN_ALL_TESTS();
}
