// What the Windows host test needs beside its cases: reading the loaded
// module's PE tables, calling an export the way a foreign host does, and
// catching the error boxes (the arguments of MessageBoxA and the box itself).
#ifndef QUORVEL_TESTS_WINDOWS_HOST_SUPPORT_H
#define QUORVEL_TESTS_WINDOWS_HOST_SUPPORT_H

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quorvel::host {

// One entry of a module's export table.
struct Export {
  std::string name;  // empty for an export by ordinal only
  WORD ordinal = 0;
  const void* address = nullptr;
};

// The export table of the loaded `module`, in the order of its address
// table, and the module name it records.
std::vector<Export> ReadExports(HMODULE module, std::string* module_name);

// The names of the DLLs the loaded `module` imports from.
std::vector<std::string> ReadImportedDlls(HMODULE module);

// Replaces the import of `function` from `dll` (names compared without case)
// in the loaded `module`'s import address table by `replacement`. Returns the
// address it replaced, or nullptr when there is no such import.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement);

// 32-bit x86: a call of an exported function with three 32-bit arguments,
// made as a host compiled elsewhere makes it: the stack aligned to 4 bytes only
// (`misalign_words` extra words pushed first), the arguments pushed right to
// left, and the stack pointer compared before and after the call.
struct RawCall {
  std::uint32_t eax = 0;    // the whole result register
  std::int32_t popped = 0;  // bytes the callee removed from the stack
};
#if defined(__i386__)
RawCall CallCdecl3(const void* function, std::uint32_t first, std::uint32_t second,
                   std::uint32_t third, std::uint32_t misalign_words);
#endif

#if defined(__x86_64__)
// A call of an exported function with three arguments in rcx, rdx and r8 by
// the x64 convention, made from assembly so that every register is known:
// the callee-saved registers are loaded from `before`, and the call returns
// what they hold afterwards, with the whole of rax. `third_register` is r8
// whole, so a 32-bit argument can arrive with any upper half.
constexpr int kWin64SavedRegisters = 6;  // rbx, rsi, rdi, r12, r13, r14
constexpr int kWin64SavedXmm = 10;       // xmm6 to xmm15, 128 bits each
struct Win64Call {
  std::uint64_t registers[kWin64SavedRegisters] = {};
  std::uint64_t xmm[kWin64SavedXmm][2] = {};
  std::uint64_t rax = 0;
};
Win64Call CallWin64(const void* function, const void* first, const void* second,
                    std::uint64_t third_register, const Win64Call& before);
#endif

// What the library passed to MessageBoxA.
struct BoxArguments {
  HWND owner = nullptr;
  std::string text;
  std::string caption;
  UINT type = 0;
  DWORD thread = 0;
};

// What the box on screen showed, read when it was activated.
struct BoxSeen {
  std::wstring text;
  std::wstring caption;
  HWND owner = nullptr;
  DWORD ex_style = 0;
  bool has_ok = false;
  bool has_other_button = false;
  bool exclamation_icon = false;
  // IsWindowEnabled of the window given to WatchWindowWhileBoxIsUp, when
  // the box was created (before the system disables the box's owner) and
  // when it was activated.
  bool watched_enabled_at_creation = true;
  bool watched_enabled = true;
};

// Catches the boxes of the loaded `module`: every MessageBoxA call of it is
// recorded (then the real box is shown), and a CBT hook on the calling
// thread reads each box when it is activated and presses its OK button.
// Install once per module; the hook is per thread (Begin on each thread).
void SpyOnMessageBoxes(HMODULE module);

// Starts catching on this thread and forgets what was caught before.
void BeginBoxCapture();
// Stops the hook of this thread; returns what was seen since Begin.
struct CapturedBoxes {
  std::vector<BoxArguments> calls;
  std::vector<BoxSeen> boxes;
};
CapturedBoxes EndBoxCapture();

// While a box is up, record whether `window` is enabled (nullptr: nothing).
void WatchWindowWhileBoxIsUp(HWND window);

}  // namespace quorvel::host

#endif  // QUORVEL_TESTS_WINDOWS_HOST_SUPPORT_H
