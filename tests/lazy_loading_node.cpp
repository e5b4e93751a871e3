// A node library for the tests whose first call loads another library, the
// one that TETHRA_TEST_WAITING_LIBRARY names, and so waits as long as that
// library's initialisation does: a node management library that loads a
// part of itself lazily, and a part whose start-up hangs. The call answers
// nothing; it is never meant to return in time.
#include <cstdint>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>
#define TETHRA_TEST_EXPORT extern "C" __declspec(dllexport)
#define TETHRA_TEST_CALL WINAPI
#else
#include <dlfcn.h>
#define TETHRA_TEST_EXPORT extern "C"
#define TETHRA_TEST_CALL
#endif

TETHRA_TEST_EXPORT void TETHRA_TEST_CALL WinVTL(unsigned char * /*record*/,
                                                std::uint32_t /*length*/) {
  const char *waiting = std::getenv("TETHRA_TEST_WAITING_LIBRARY");
  if (waiting == nullptr) return;
#ifdef _WIN32
  LoadLibraryA(waiting);
#else
  dlopen(waiting, RTLD_NOW);
#endif
}
