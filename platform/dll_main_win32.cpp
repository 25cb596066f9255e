// Entry point of the Windows DLL. The library does no work when it is loaded
// or unloaded: every resource belongs to an object the host creates.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
