// A node library for the tests that exports WinVTL but calls a function that
// no library defines: a program that resolves every symbol when it loads the
// library refuses it there, instead of failing at its first verb.
#include <cstdint>

extern "C" void TethraTestFunctionDefinedNowhere();

extern "C" void WinVTL(unsigned char * /*record*/, std::uint32_t /*length*/) {
  TethraTestFunctionDefinedNowhere();
}
