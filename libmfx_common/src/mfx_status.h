// Names of Media SDK statuses and the one-line failure report that the frame
// allocators write on standard error.
//
// Threading: both functions may be called from any thread; they keep no state
// of their own (the report touches only the standard error stream).
#pragma once

#include <mfx/mfxdefs.h>

// The Media SDK identifier of a status ("MFX_ERR_UNSUPPORTED"), or
// "[Unknown status]" for a code without a name. The text is static.
const wchar_t* MfxStatusName(mfxStatus sts) noexcept;

// Writes one failure line on standard error, in a single write and flushed:
//   "\n[ERROR], sts=<name>(<code>), <site>, <message> at <path>:<line>\n"
// site is "Class::Method", path the source file of the reporting site. The
// line is composed as wide text and written as narrow UTF-8, since a C
// stream's orientation is fixed at first use and a wide write would break
// the host's own narrow output on standard error. Never throws; a line that
// cannot be composed is dropped.
void MfxErrorLine(mfxStatus sts, const char* site, const char* message, const char* path, int line) noexcept;
void MfxErrorLine(mfxStatus sts, const char* site, const wchar_t* message, const char* path, int line) noexcept;
