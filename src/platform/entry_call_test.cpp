// Tests of the call into the node library's entry point: with either 32-bit
// calling convention, the caller's stack pointer and every callee-saved
// register are as they were after the call.
#include "platform/entry_call.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#if defined(__i386__) && defined(__ELF__)
#define TETHRA_CHECK_ENTRY_CALL 1
#else
#define TETHRA_CHECK_ENTRY_CALL 0
#endif

namespace {

// The entry points' own record of their calls.
std::uint32_t g_calls = 0;
std::uint32_t g_lastLength = 0;

// What an entry point does with its arguments: counts the call and writes the
// length and the call number into the record, so that a call whose arguments
// arrive in the wrong place is seen.
void RecordCall(unsigned char *record, std::uint32_t length) {
  ++g_calls;
  g_lastLength = length;
  std::memcpy(record, &length, sizeof length);
  std::memcpy(record + 4, &g_calls, sizeof g_calls);
}

}  // namespace

#if TETHRA_CHECK_ENTRY_CALL

// The two conventions a 32-bit node library may have been built with: the
// callee removes its arguments (stdcall, WINAPI), or leaves them (cdecl).
extern "C" __attribute__((stdcall, noinline)) void StdcallEntry(unsigned char *record,
                                                                std::uint32_t length) {
  RecordCall(record, length);
}

extern "C" __attribute__((cdecl, noinline)) void CdeclEntry(unsigned char *record,
                                                            std::uint32_t length) {
  RecordCall(record, length);
}

// What a call made through HarnessCall left behind.
struct HarnessState {
  std::uint32_t stackAfter;  // %esp once the call returned
  std::uint32_t ebx;         // the callee-saved registers once the call returned
  std::uint32_t esi;
  std::uint32_t edi;
  std::uint32_t ebp;
  std::uint32_t stackSaved;     // the harness's own %esp, put back at its end
  std::uint32_t stackExpected;  // %esp a cdecl call of the thunk must leave
};

using Thunk = void (*)(EntryAddress, unsigned char *, std::uint32_t);

// Calls `thunk(entry, record, length)` as a compiler calls a cdecl function,
// with kSentinel* in every callee-saved register, and returns what the call
// left (the harness's own stack and registers are put back either way, so a
// thunk that breaks the stack fails the test instead of the test program).
extern "C" HarnessState *HarnessCall(Thunk thunk, EntryAddress entry, unsigned char *record,
                                     std::uint32_t length);

constexpr std::uint32_t kSentinelEbx = 0x3B3B0001;
constexpr std::uint32_t kSentinelEsi = 0x5E5E0002;
constexpr std::uint32_t kSentinelEdi = 0xD1D10003;
constexpr std::uint32_t kSentinelEbp = 0xB9B90004;

// The state lives in the harness's own data, reached relative to the code,
// since every register is in use when the call returns.
asm(R"(
    .pushsection .text
    .globl HarnessCall
    .hidden HarnessCall
    .type HarnessCall, @function
HarnessCall:
    pushl %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    call 0f
0:  popl %ecx
    leal harness_state-0b(%ecx), %ecx
    movl %esp, 20(%ecx)
    movl 20(%esp), %eax
    pushl 32(%esp)
    pushl 32(%esp)
    pushl 32(%esp)
    movl %esp, 24(%ecx)
    movl $0x3B3B0001, %ebx
    movl $0x5E5E0002, %esi
    movl $0xD1D10003, %edi
    movl $0xB9B90004, %ebp
    call *%eax
    movl %esp, %eax
    call 1f
1:  popl %ecx
    leal harness_state-1b(%ecx), %ecx
    movl %eax, 0(%ecx)
    movl %ebx, 4(%ecx)
    movl %esi, 8(%ecx)
    movl %edi, 12(%ecx)
    movl %ebp, 16(%ecx)
    movl 20(%ecx), %esp
    movl %ecx, %eax
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
    .size HarnessCall, .-HarnessCall
    .popsection

    .pushsection .bss
    .balign 4
harness_state:
    .skip 28
    .popsection
)");

#endif

namespace {

#if TETHRA_CHECK_ENTRY_CALL
struct Convention {
  const char *name;
  EntryAddress entry;
};

const Convention kConventions[] = {
    {"stdcall", reinterpret_cast<EntryAddress>(StdcallEntry)},
    {"cdecl", reinterpret_cast<EntryAddress>(CdeclEntry)},
};
#endif

TEST(EntryCall, KeepsStackAndCalleeSavedRegistersWithEitherConvention) {
#if TETHRA_CHECK_ENTRY_CALL
  // Many calls in a row, as the monitor makes them: a thunk that is off by
  // even one argument's bytes is off at every call.
  constexpr std::uint32_t kCalls = 1000;
  for (const Convention &convention : kConventions) {
    SCOPED_TRACE(convention.name);
    g_calls = 0;
    for (std::uint32_t k = 1; k <= kCalls; ++k) {
      unsigned char record[48] = {};
      const std::uint32_t length = 40 + k % 9;
      const HarnessState *state = HarnessCall(CallEntryPoint, convention.entry, record, length);
      ASSERT_EQ(state->stackAfter, state->stackExpected) << "call " << k;
      ASSERT_EQ(state->ebx, kSentinelEbx) << "call " << k;
      ASSERT_EQ(state->esi, kSentinelEsi) << "call " << k;
      ASSERT_EQ(state->edi, kSentinelEdi) << "call " << k;
      ASSERT_EQ(state->ebp, kSentinelEbp) << "call " << k;
      // The entry point got both arguments, each in its place.
      std::uint32_t seenLength = 0;
      std::uint32_t seenCall = 0;
      std::memcpy(&seenLength, record, 4);
      std::memcpy(&seenCall, record + 4, 4);
      ASSERT_EQ(seenLength, length) << "call " << k;
      ASSERT_EQ(seenCall, k);
    }
    EXPECT_EQ(g_calls, kCalls);
  }
#else
  GTEST_SKIP() << "one calling convention on this architecture; the 32-bit x86 Linux build "
                  "checks both";
#endif
}

TEST(EntryCall, LoadedEntryPointIsCalledThroughTheThunk) {
  // On every architecture: the NodeCall that a loaded library gets reaches
  // the address that was loaded, with both arguments.
  const EntryAddress before = g_loadedEntryPoint;
  g_loadedEntryPoint = reinterpret_cast<EntryAddress>(RecordCall);
  g_calls = 0;
  unsigned char record[24] = {};
  CallLoadedEntryPoint(record, 24);
  g_loadedEntryPoint = before;
  EXPECT_EQ(g_calls, 1u);
  EXPECT_EQ(g_lastLength, 24u);
  EXPECT_EQ(record[0], 24);
}

}  // namespace
