// A library for the tests whose initialisation waits a minute: a DllMain
// that sleeps in DLL_PROCESS_ATTACH, holding the loader lock, or a
// constructor that sleeps, holding the dynamic loader's lock.
#ifdef _WIN32
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, void *) {
  if (reason == DLL_PROCESS_ATTACH) Sleep(60000);
  return TRUE;
}
#else
#include <unistd.h>

__attribute__((constructor)) static void WaitAMinute() {
  sleep(60);
}
#endif
