#include "platform/entry_call.h"

EntryAddress g_loadedEntryPoint = nullptr;

// Never inlined: the assembly below must be the whole of the call, with no
// value of a caller kept in a register that the entry point may change.
__attribute__((noinline)) void CallEntryPoint(EntryAddress address, unsigned char *record,
                                              std::uint32_t length) {
#if defined(__i386__)
  // The node library is known by its entry point and two arguments, not by
  // who removes them: a __stdcall library pops 8 bytes on
  // return, a __cdecl one none. Neither touches %esi, which both conventions
  // make the callee keep, so the stack pointer saved there is put back after
  // either. The stack is aligned to 16 bytes at the call, as the System V
  // ABI wants and as no Windows entry point minds. %eax, %ecx and %edx carry
  // the arguments in and are the callee's to change, hence in-out operands.
  auto target = reinterpret_cast<std::uintptr_t>(address);
  asm volatile(
      "movl %%esp, %%esi\n\t"
      "andl $-16, %%esp\n\t"
      "subl $8, %%esp\n\t"
      "pushl %%edx\n\t"
      "pushl %%ecx\n\t"
      "call *%%eax\n\t"
      "movl %%esi, %%esp"
      : "+a"(target), "+c"(record), "+d"(length)
      :
      : "esi", "memory", "cc");
#else
  // One calling convention for such a function on 64-bit x86 (WINAPI means
  // nothing there), so the entry point is an ordinary function.
  reinterpret_cast<void (*)(unsigned char *, std::uint32_t)>(address)(record, length);
#endif
}

void CallLoadedEntryPoint(unsigned char *record, std::uint32_t length) {
  CallEntryPoint(g_loadedEntryPoint, record, length);
}
