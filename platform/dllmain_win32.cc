// The DLL's entry point: the operating system's notifications of process
// and thread attach and detach.
#include <windows.h>

#include "crypto/nordaio/lib.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      // FALSE makes the process's loading of the DLL fail.
      return LIB_attach() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      // reserved is NULL after FreeLibrary, not NULL when the process ends:
      // then the other threads are already gone and no lock may be waited
      // for nor any module freed.
      LIB_process_detach(reserved != nullptr);
      return TRUE;
    case DLL_THREAD_DETACH:
      LIB_thread_detach();
      return TRUE;
    case DLL_THREAD_ATTACH:
    default:
      return TRUE;
  }
}
