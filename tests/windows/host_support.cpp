/*
 * Reads the PE tables of a loaded module in memory, calls functions from hand-written assembly,
 * and records the message boxes a module shows. The table readers turn offsets from the module's
 * base into pointers, and PatchImport walks the import table the same way to swap one slot.
 * SpyOnMessageBoxes relies on that swap: the module's MessageBoxA calls reach a spy that stores
 * the arguments in a list shared by the threads, then shows the real box. A hook on the capturing
 * thread reads that box and answers it. Install the spy first, then put each call between
 * BeginBoxCapture and EndBoxCapture.
 */
#include "windows/host_support.h"

#include <cstddef>
#include <cstring>
#include <mutex>

namespace quorvel::host {
namespace {

// A module handle is the address the image is loaded at, and the DOS header there holds the offset
// of the NT headers.
const IMAGE_NT_HEADERS* NtHeaders(HMODULE module) {
  const auto* base = reinterpret_cast<const std::uint8_t*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
}

// Table entries are offsets from the image base as loaded, so adding the base is enough; this
// would not hold for the raw bytes of a DLL file.
template <typename T>
const T* AtRva(HMODULE module, DWORD rva) {
  return reinterpret_cast<const T*>(reinterpret_cast<const std::uint8_t*>(module) + rva);
}

}  // namespace

std::vector<Export> ReadExports(HMODULE module, std::string* module_name) {
  std::vector<Export> exports;
  const IMAGE_DATA_DIRECTORY& entry =
      NtHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  module_name->clear();
  // A module without exports gives an empty list and an empty name.
  if (entry.VirtualAddress == 0) return exports;
  const auto* directory = AtRva<IMAGE_EXPORT_DIRECTORY>(module, entry.VirtualAddress);
  *module_name = AtRva<char>(module, directory->Name);
  const auto* functions = AtRva<DWORD>(module, directory->AddressOfFunctions);
  const auto* names = AtRva<DWORD>(module, directory->AddressOfNames);
  const auto* name_ordinals = AtRva<WORD>(module, directory->AddressOfNameOrdinals);
  for (DWORD i = 0; i < directory->NumberOfFunctions; ++i) {
    // A zero address is a gap in the ordinals, not an export.
    if (functions[i] == 0) continue;
    Export item;
    item.ordinal = static_cast<WORD>(directory->Base + i);
    item.address = AtRva<std::uint8_t>(module, functions[i]);
    // The name table holds indexes into the address table, without Base. With Base 1, the function
    // at index 1 has ordinal 2 but is found here by the value 1. A function with no match keeps an
    // empty name.
    for (DWORD n = 0; n < directory->NumberOfNames; ++n) {
      if (name_ordinals[n] == i) item.name = AtRva<char>(module, names[n]);
    }
    exports.push_back(item);
  }
  return exports;
}

std::vector<std::string> ReadImportedDlls(HMODULE module) {
  std::vector<std::string> dlls;
  const IMAGE_DATA_DIRECTORY& entry =
      NtHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (entry.VirtualAddress == 0) return dlls;
  // The table has no count: a descriptor whose Name is zero ends it.
  for (const auto* import = AtRva<IMAGE_IMPORT_DESCRIPTOR>(module, entry.VirtualAddress);
       import->Name != 0; ++import) {
    dlls.emplace_back(AtRva<char>(module, import->Name));
  }
  return dlls;
}

// The DLL's name is compared without case, the function's name with case. The replacement must
// have the signature and calling convention of the original, since the module calls it through the
// same slot.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
  const IMAGE_DATA_DIRECTORY& entry =
      NtHeaders(module)->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (entry.VirtualAddress == 0) return nullptr;
  for (const auto* import = AtRva<IMAGE_IMPORT_DESCRIPTOR>(module, entry.VirtualAddress);
       import->Name != 0; ++import) {
    if (lstrcmpiA(AtRva<char>(module, import->Name), dll) != 0) continue;
    // Loading overwrites the FirstThunk entries with addresses, so the names are read from
    // OriginalFirstThunk when the module has one. Both arrays run in step: name i belongs to slot
    // i.
    const auto* lookup = AtRva<IMAGE_THUNK_DATA>(
        module, import->OriginalFirstThunk != 0 ? import->OriginalFirstThunk : import->FirstThunk);
    auto* slots =
        const_cast<IMAGE_THUNK_DATA*>(AtRva<IMAGE_THUNK_DATA>(module, import->FirstThunk));
    for (std::size_t i = 0; lookup[i].u1.AddressOfData != 0; ++i) {
      // An import by ordinal has no name entry to read.
      if (IMAGE_SNAP_BY_ORDINAL(lookup[i].u1.Ordinal)) continue;
      const auto* by_name = AtRva<IMAGE_IMPORT_BY_NAME>(module, lookup[i].u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(by_name->Name), function) != 0) continue;
      DWORD old_protection = 0;
      // The import table may be read-only once the module is loaded, so the slot is made writable
      // for the store and then gets its former protection back.
      VirtualProtect(&slots[i], sizeof slots[i], PAGE_READWRITE, &old_protection);
      void* original = reinterpret_cast<void*>(slots[i].u1.Function);
      slots[i].u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots[i], sizeof slots[i], old_protection, &old_protection);
      return original;
    }
  }
  return nullptr;
}

#if defined(__i386__)
// The stack pointer around the call, kept in static storage: the assembly
// reaches it by absolute address while it moves the stack pointer itself.
namespace {
// There is one copy for the whole process, so two calls of CallCdecl3 must not overlap.
volatile std::uint32_t saved_esp;
volatile std::uint32_t esp_before_call;
volatile std::uint32_t esp_after_call;
}  // namespace

// The third argument is pushed first, so the first one ends up at the lowest address, where a
// cdecl function expects it. The stack pointer is restored from saved_esp, which works whatever
// the callee popped. The argument registers are in-out operands because they may come back
// changed.
RawCall CallCdecl3(const void* function, std::uint32_t first, std::uint32_t second,
                   std::uint32_t third, std::uint32_t misalign_words) {
  std::uint32_t eax;
  std::uint32_t misalign_bytes = misalign_words * 4;
  asm volatile(
      "movl %%esp, %[saved]\n\t"
      "subl %%ecx, %%esp\n\t"
      "pushl %%edi\n\t"
      "pushl %%edx\n\t"
      "pushl %%ebx\n\t"
      "movl %%esp, %[before]\n\t"
      "call *%%eax\n\t"
      "movl %%esp, %[after]\n\t"
      "movl %[saved], %%esp\n\t"
      : "=a"(eax), "+c"(misalign_bytes), "+d"(second), "+b"(first), "+D"(third),
        [saved] "=m"(saved_esp), [before] "=m"(esp_before_call), [after] "=m"(esp_after_call)
      : "0"(function)
      : "memory", "cc");
  RawCall call;
  call.eax = eax;
  // A cdecl callee leaves the arguments in place and gives 0; one that pops its three arguments
  // gives 12.
  call.popped = static_cast<std::int32_t>(esp_after_call - esp_before_call);
  return call;
}
#endif

#if defined(__x86_64__)
namespace {

// What the assembly of CallWin64 reads and writes, at fixed offsets.
struct Win64Frame {
  // Six registers take 48 bytes and ten xmm values 160, which puts `function` at 208.
  std::uint64_t registers[kWin64SavedRegisters];  // rbx rsi rdi r12 r13 r14
  std::uint64_t xmm[kWin64SavedXmm][2];           // xmm6 to xmm15
  std::uint64_t function;                         // offset 208
  std::uint64_t arguments[3];                     // 216: rcx, rdx, r8
  std::uint64_t saved_rsp;                        // 240
  std::uint64_t rax;                              // 248
};
// The assembly has these offsets written in as numbers, so a change of the layout must stop the
// build.
static_assert(offsetof(Win64Frame, function) == 208 && offsetof(Win64Frame, rax) == 248);

}  // namespace

Win64Call CallWin64(const void* function, const void* first, const void* second,
                    std::uint64_t third_register, const Win64Call& before) {
  Win64Frame frame = {};
  std::memcpy(frame.registers, before.registers, sizeof frame.registers);
  std::memcpy(frame.xmm, before.xmm, sizeof frame.xmm);
  frame.function = reinterpret_cast<std::uint64_t>(function);
  frame.arguments[0] = reinterpret_cast<std::uint64_t>(first);
  frame.arguments[1] = reinterpret_cast<std::uint64_t>(second);
  frame.arguments[2] = third_register;
  // r15 holds the frame across the call: the callee must keep it too.
  register Win64Frame* frame_register asm("r15") = &frame;
  // The unaligned moves put no demand on the frame's address. The stack pointer is stored in the
  // frame before it is rounded down, since the rounding loses its old value, and it is read back
  // through r15 right after the call.
  asm volatile(
      "movq 0(%%r15), %%rbx\n\t"
      "movq 8(%%r15), %%rsi\n\t"
      "movq 16(%%r15), %%rdi\n\t"
      "movq 24(%%r15), %%r12\n\t"
      "movq 32(%%r15), %%r13\n\t"
      "movq 40(%%r15), %%r14\n\t"
      "movdqu 48(%%r15), %%xmm6\n\t"
      "movdqu 64(%%r15), %%xmm7\n\t"
      "movdqu 80(%%r15), %%xmm8\n\t"
      "movdqu 96(%%r15), %%xmm9\n\t"
      "movdqu 112(%%r15), %%xmm10\n\t"
      "movdqu 128(%%r15), %%xmm11\n\t"
      "movdqu 144(%%r15), %%xmm12\n\t"
      "movdqu 160(%%r15), %%xmm13\n\t"
      "movdqu 176(%%r15), %%xmm14\n\t"
      "movdqu 192(%%r15), %%xmm15\n\t"
      "movq 216(%%r15), %%rcx\n\t"
      "movq 224(%%r15), %%rdx\n\t"
      "movq 232(%%r15), %%r8\n\t"
      "movq %%rsp, 240(%%r15)\n\t"
      // The stack aligned to 16 bytes at the call, with the 32 bytes of home
      // space the callee may use for its register arguments.
      "andq $-16, %%rsp\n\t"
      "subq $32, %%rsp\n\t"
      "callq *208(%%r15)\n\t"
      "movq 240(%%r15), %%rsp\n\t"
      "movq %%rax, 248(%%r15)\n\t"
      "movq %%rbx, 0(%%r15)\n\t"
      "movq %%rsi, 8(%%r15)\n\t"
      "movq %%rdi, 16(%%r15)\n\t"
      "movq %%r12, 24(%%r15)\n\t"
      "movq %%r13, 32(%%r15)\n\t"
      "movq %%r14, 40(%%r15)\n\t"
      "movdqu %%xmm6, 48(%%r15)\n\t"
      "movdqu %%xmm7, 64(%%r15)\n\t"
      "movdqu %%xmm8, 80(%%r15)\n\t"
      "movdqu %%xmm9, 96(%%r15)\n\t"
      "movdqu %%xmm10, 112(%%r15)\n\t"
      "movdqu %%xmm11, 128(%%r15)\n\t"
      "movdqu %%xmm12, 144(%%r15)\n\t"
      "movdqu %%xmm13, 160(%%r15)\n\t"
      "movdqu %%xmm14, 176(%%r15)\n\t"
      "movdqu %%xmm15, 192(%%r15)\n\t"
      : "+r"(frame_register)
      :
      : "rax", "rbx", "rcx", "rdx", "rsi", "rdi", "r8", "r9", "r10", "r11", "r12", "r13", "r14",
        "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10",
        "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc");
  Win64Call after;
  after.rax = frame.rax;
  std::memcpy(after.registers, frame.registers, sizeof after.registers);
  std::memcpy(after.xmm, frame.xmm, sizeof after.xmm);
  return after;
}
#endif

namespace {

using MessageBoxAFunction = int(WINAPI*)(HWND, LPCSTR, LPCSTR, UINT);

std::mutex capture_mutex;
// SpyMessageBoxA calls through this pointer, so it must be set before a patched module shows a
// box.
MessageBoxAFunction real_message_box = nullptr;
std::vector<BoxArguments> calls;  // under capture_mutex

// The hook and what it sees belong to one thread, unlike `calls`, which takes in the boxes of
// every thread.
thread_local HHOOK hook = nullptr;
thread_local std::vector<BoxSeen> boxes_seen;
thread_local std::vector<HWND> boxes_handled;
thread_local HWND watched_window = nullptr;
thread_local bool watched_enabled_at_creation = true;

int WINAPI SpyMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT type) {
  BoxArguments call;
  call.owner = owner;
  call.text = text != nullptr ? text : "(null)";
  call.caption = caption != nullptr ? caption : "(null)";
  call.type = type;
  call.thread = GetCurrentThreadId();
  {
    // The lock is released before the real box opens; held any longer, it would block other
    // threads for as long as the box is up.
    std::lock_guard<std::mutex> lock(capture_mutex);
    calls.push_back(call);
  }
  return real_message_box(owner, text, caption, type);
}

std::wstring WindowText(HWND window) {
  wchar_t buffer[1024];
  // A text longer than 1023 characters is cut to fit.
  const int length = GetWindowTextW(window, buffer, 1024);
  return std::wstring(buffer, length > 0 ? length : 0);
}

// The controls of a message box: its text is the static control 0xFFFF,
// its icon the static control 0x0440 (the system's own dialog template).
constexpr int kBoxTextControl = 0xFFFF;
constexpr int kBoxIconControl = 0x0440;

// "#32770" is the window class the system gives its dialogs, message boxes among them.
bool IsDialog(HWND window) {
  char class_name[64] = {};
  GetClassNameA(window, class_name, sizeof class_name);
  return std::strcmp(class_name, "#32770") == 0;
}

// Runs on the hooked thread for its window events. The creation event comes before there is a
// BoxSeen to fill, so the state of the watched window is kept in a variable until the box is
// activated.
LRESULT CALLBACK CbtHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HCBT_CREATEWND && IsDialog(reinterpret_cast<HWND>(wparam))) {
    watched_enabled_at_creation = watched_window == nullptr || IsWindowEnabled(watched_window);
  }
  if (code == HCBT_ACTIVATE) {
    HWND box = reinterpret_cast<HWND>(wparam);
    bool handled = false;
    // A box can be activated more than once; the list of handled boxes keeps it from being
    // recorded and answered again.
    for (HWND seen : boxes_handled) handled = handled || seen == box;
    if (!handled && IsDialog(box)) {
      boxes_handled.push_back(box);
      BoxSeen seen;
      seen.caption = WindowText(box);
      if (HWND text = GetDlgItem(box, kBoxTextControl)) seen.text = WindowText(text);
      seen.owner = GetWindow(box, GW_OWNER);
      seen.ex_style = static_cast<DWORD>(GetWindowLongA(box, GWL_EXSTYLE));
      seen.has_ok = GetDlgItem(box, IDOK) != nullptr;
      for (int id : {IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO}) {
        seen.has_other_button = seen.has_other_button || GetDlgItem(box, id) != nullptr;
      }
      const HICON icon =
          reinterpret_cast<HICON>(SendDlgItemMessageW(box, kBoxIconControl, STM_GETICON, 0, 0));
      // The system's icons are shared, so loading the same one again gives the same handle and
      // comparing handles is enough.
      seen.exclamation_icon =
          icon != nullptr && icon == LoadIconW(nullptr, MAKEINTRESOURCEW(32515));
      seen.watched_enabled_at_creation = watched_enabled_at_creation;
      seen.watched_enabled = watched_window == nullptr || IsWindowEnabled(watched_window);
      boxes_seen.push_back(seen);
      // Press OK once the box runs its own message loop.
      PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }
  }
  return CallNextHookEx(hook, code, wparam, lparam);
}

}  // namespace

void SpyOnMessageBoxes(HMODULE module) {
  void* original =
      PatchImport(module, "user32.dll", "MessageBoxA", reinterpret_cast<void*>(&SpyMessageBoxA));
  // On a second install the slot already holds the spy; storing that as the real function would
  // make the spy call itself without end.
  if (original != nullptr && original != reinterpret_cast<void*>(&SpyMessageBoxA)) {
    real_message_box = reinterpret_cast<MessageBoxAFunction>(original);
  }
}

void BeginBoxCapture() {
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    calls.clear();
  }
  boxes_seen.clear();
  boxes_handled.clear();
  watched_enabled_at_creation = true;
  // A hook left from an earlier Begin is kept, so calling Begin twice does not stack two hooks.
  if (hook == nullptr) hook = SetWindowsHookExA(WH_CBT, CbtHook, nullptr, GetCurrentThreadId());
}

// Takes the calls of every thread but the boxes of this one only. It also drops the watched
// window, so WatchWindowWhileBoxIsUp has to be called again for the next capture.
CapturedBoxes EndBoxCapture() {
  if (hook != nullptr) {
    UnhookWindowsHookEx(hook);
    hook = nullptr;
  }
  CapturedBoxes captured;
  {
    std::lock_guard<std::mutex> lock(capture_mutex);
    captured.calls = calls;
    calls.clear();
  }
  captured.boxes = boxes_seen;
  boxes_seen.clear();
  watched_window = nullptr;
  return captured;
}

void WatchWindowWhileBoxIsUp(HWND window) { watched_window = window; }

}  // namespace quorvel::host
