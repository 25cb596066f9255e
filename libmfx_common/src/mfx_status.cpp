/*
 * Turns status codes into their identifier text and composes the failure line for standard error.
 * Both public error-line overloads forward to one template, which looks up the status name, widens
 * the narrow parts and passes the finished text to the platform in one call. The table of names is
 * constant, so the functions share no changing state and need no order of calls.
 */
#include "libmfx_common/src/mfx_status.h"

#include <string>

#include "platform/platform.h"

namespace {

struct StatusName {
    mfxStatus code;
    const wchar_t* name;
};

// The argument is used once as a value and once as text, so a code and its name cannot drift
// apart. The # operator takes the argument as spelled, without macro expansion.
#define HW_MFX_STATUS(code) {code, L## #code}

const StatusName kStatusNames[] = {
    HW_MFX_STATUS(MFX_ERR_NONE),
    HW_MFX_STATUS(MFX_ERR_UNKNOWN),
    HW_MFX_STATUS(MFX_ERR_NULL_PTR),
    HW_MFX_STATUS(MFX_ERR_UNSUPPORTED),
    HW_MFX_STATUS(MFX_ERR_MEMORY_ALLOC),
    HW_MFX_STATUS(MFX_ERR_NOT_ENOUGH_BUFFER),
    HW_MFX_STATUS(MFX_ERR_INVALID_HANDLE),
    HW_MFX_STATUS(MFX_ERR_LOCK_MEMORY),
    HW_MFX_STATUS(MFX_ERR_NOT_INITIALIZED),
    HW_MFX_STATUS(MFX_ERR_NOT_FOUND),
    HW_MFX_STATUS(MFX_ERR_MORE_DATA),
    HW_MFX_STATUS(MFX_ERR_MORE_SURFACE),
    HW_MFX_STATUS(MFX_ERR_ABORTED),
    HW_MFX_STATUS(MFX_ERR_DEVICE_LOST),
    HW_MFX_STATUS(MFX_ERR_INCOMPATIBLE_VIDEO_PARAM),
    HW_MFX_STATUS(MFX_ERR_INVALID_VIDEO_PARAM),
    HW_MFX_STATUS(MFX_ERR_UNDEFINED_BEHAVIOR),
    HW_MFX_STATUS(MFX_ERR_DEVICE_FAILED),
    HW_MFX_STATUS(MFX_ERR_MORE_BITSTREAM),
    HW_MFX_STATUS(MFX_ERR_INCOMPATIBLE_AUDIO_PARAM),
    HW_MFX_STATUS(MFX_ERR_INVALID_AUDIO_PARAM),
    HW_MFX_STATUS(MFX_ERR_GPU_HANG),
    HW_MFX_STATUS(MFX_ERR_REALLOC_SURFACE),
    HW_MFX_STATUS(MFX_ERR_MORE_DATA_SUBMIT_TASK),
    HW_MFX_STATUS(MFX_WRN_IN_EXECUTION),
    HW_MFX_STATUS(MFX_WRN_DEVICE_BUSY),
    HW_MFX_STATUS(MFX_WRN_VIDEO_PARAM_CHANGED),
    HW_MFX_STATUS(MFX_WRN_PARTIAL_ACCELERATION),
    HW_MFX_STATUS(MFX_WRN_INCOMPATIBLE_VIDEO_PARAM),
    HW_MFX_STATUS(MFX_WRN_VALUE_NOT_CHANGED),
    HW_MFX_STATUS(MFX_WRN_OUT_OF_RANGE),
    HW_MFX_STATUS(MFX_TASK_WORKING),
    HW_MFX_STATUS(MFX_TASK_BUSY),
    HW_MFX_STATUS(MFX_WRN_FILTER_SKIPPED),
    HW_MFX_STATUS(MFX_WRN_INCOMPATIBLE_AUDIO_PARAM),
};

#undef HW_MFX_STATUS

void appendNarrow(std::wstring& out, const char* text) {
    if (!text) return;
    // Going through unsigned char stops bytes above 0x7F from being sign-extended: 0xE9 becomes
    // 0x00E9. Each byte gives one wide character; multi-byte sequences are not decoded.
    for (const char* p = text; *p; ++p) out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(*p)));
}

void appendWide(std::wstring& out, const wchar_t* text) {
    if (text) out.append(text);
}

template <class Message>
void writeErrorLine(mfxStatus sts, const char* site, Message message, const char* path, int line) noexcept {
    // Growing the string can throw, and the function is noexcept: without this try, running out of
    // memory here would end the process.
    try {
        std::wstring text;
        text.reserve(256);
        text.append(L"\n[ERROR], sts=");
        text.append(MfxStatusName(sts));
        text.append(L"(");
        text.append(std::to_wstring(static_cast<int>(sts)));
        text.append(L"), ");
        appendNarrow(text, site);
        text.append(L", ");
        // The size of the pointed-to character picks the branch at compile time. The other branch
        // is not instantiated, so appendNarrow is not compiled against a wchar_t pointer.
        if constexpr (sizeof(*message) == sizeof(char)) {
            appendNarrow(text, message);
        } else {
            appendWide(text, message);
        }
        text.append(L" at ");
        appendNarrow(text, path);
        text.append(L":");
        text.append(std::to_wstring(line));
        text.append(L"\n");
        platform::writeStderrWide(text.c_str());
    } catch (...) {
        // Reporting never changes the outcome of the failing operation.
    }
}

}  // namespace

const wchar_t* MfxStatusName(mfxStatus sts) noexcept {
    // The first entry with an equal code wins, and a code missing from the table falls through to
    // the fixed text, so callers get a non-null string.
    for (const StatusName& entry : kStatusNames) {
        if (entry.code == sts) return entry.name;
    }
    return L"[Unknown status]";
}

void MfxErrorLine(mfxStatus sts, const char* site, const char* message, const char* path, int line) noexcept {
    writeErrorLine(sts, site, message, path, line);
}

void MfxErrorLine(mfxStatus sts, const char* site, const wchar_t* message, const char* path, int line) noexcept {
    writeErrorLine(sts, site, message, path, line);
}
