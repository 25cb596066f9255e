// The seventeen exported NVCUVID names. A build may define
// HWSIM_NVCUVID_WITHOUT_MAP64 or HWSIM_NVCUVID_WITHOUT_MAP to leave out
// cuvidMapVideoFrame64 or the plain cuvidMapVideoFrame, standing for a
// library that lacks that export.
#include "common/sim_support.h"
#include "nvcuvid/nvcuvid_sim.h"

// Forwards the public NVCUVID entry points to functions in namespace nvsim and returns the
// CUresult they give. Nothing is stored or checked here, so null pointers and stale handles reach
// nvsim just as the caller passed them. Parser calls drive the callbacks from inside
// cuvidParseVideoData, and client code usually makes its decoder calls from those callbacks, so
// these functions can be entered again on the same thread before an outer call returns.
HWSIM_EXPORT CUresult cuvidCreateVideoParser(CUvideoparser* pObj, CUVIDPARSERPARAMS* pParams) {
    return nvsim::createVideoParser(pObj, pParams);
}
HWSIM_EXPORT CUresult cuvidParseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET* pPacket) {
    return nvsim::parseVideoData(obj, pPacket);
}
HWSIM_EXPORT CUresult cuvidDestroyVideoParser(CUvideoparser obj) { return nvsim::destroyVideoParser(obj); }
HWSIM_EXPORT CUresult cuvidGetDecoderCaps(CUVIDDECODECAPS* pdc) { return nvsim::getDecoderCaps(pdc); }
HWSIM_EXPORT CUresult cuvidCreateDecoder(CUvideodecoder* phDecoder, CUVIDDECODECREATEINFO* pdci) {
    return nvsim::createDecoder(phDecoder, pdci);
}
HWSIM_EXPORT CUresult cuvidReconfigureDecoder(CUvideodecoder hDecoder, CUVIDRECONFIGUREDECODERINFO* info) {
    return nvsim::reconfigureDecoder(hDecoder, info);
}
HWSIM_EXPORT CUresult cuvidDecodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS* pPicParams) {
    return nvsim::decodePicture(hDecoder, pPicParams);
}
HWSIM_EXPORT CUresult cuvidGetDecodeStatus(CUvideodecoder hDecoder, int nPicIdx, CUVIDGETDECODESTATUS* pStatus) {
    return nvsim::getDecodeStatus(hDecoder, nPicIdx, pStatus);
}
#ifndef HWSIM_NVCUVID_WITHOUT_MAP64
// The device address is written through a 64-bit pointer here, while the plain name below takes a
// 32-bit one; the two must not share a forwarder.
HWSIM_EXPORT CUresult cuvidMapVideoFrame64(CUvideodecoder hDecoder, int nPicIdx, unsigned long long* pDevPtr,
                                           unsigned int* pPitch, CUVIDPROCPARAMS* pVPP) {
    return nvsim::mapVideoFrame64(hDecoder, nPicIdx, pDevPtr, pPitch, pVPP);
}
#endif
// Outside the conditional block: a build that leaves out the 64-bit map still exports its unmap.
HWSIM_EXPORT CUresult cuvidUnmapVideoFrame64(CUvideodecoder hDecoder, unsigned long long devPtr) {
    return nvsim::unmapVideoFrame64(hDecoder, devPtr);
}
#ifndef HWSIM_NVCUVID_WITHOUT_MAP
HWSIM_EXPORT CUresult cuvidMapVideoFrame(CUvideodecoder hDecoder, int nPicIdx, unsigned int* pDevPtr,
                                         unsigned int* pPitch, CUVIDPROCPARAMS* pVPP) {
    return nvsim::mapVideoFrame32(hDecoder, nPicIdx, pDevPtr, pPitch, pVPP);
}
#endif
// Takes the 32-bit address form that cuvidMapVideoFrame hands out, and stays exported when that
// map is left out.
HWSIM_EXPORT CUresult cuvidUnmapVideoFrame(CUvideodecoder hDecoder, unsigned int devPtr) {
    return nvsim::unmapVideoFrame32(hDecoder, devPtr);
}
HWSIM_EXPORT CUresult cuvidDestroyDecoder(CUvideodecoder hDecoder) { return nvsim::destroyDecoder(hDecoder); }
HWSIM_EXPORT CUresult cuvidCtxLockCreate(CUvideoctxlock* pLock, CUcontext ctx) {
    return nvsim::ctxLockCreate(pLock, ctx);
}
HWSIM_EXPORT CUresult cuvidCtxLockDestroy(CUvideoctxlock lck) { return nvsim::ctxLockDestroy(lck); }
// Lock and unlock share one nvsim function; the last argument picks the direction, true to take
// the lock and false to give it back.
HWSIM_EXPORT CUresult cuvidCtxLock(CUvideoctxlock lck, unsigned int reserved_flags) {
    return nvsim::ctxLock(lck, reserved_flags, true);
}
HWSIM_EXPORT CUresult cuvidCtxUnlock(CUvideoctxlock lck, unsigned int reserved_flags) {
    return nvsim::ctxLock(lck, reserved_flags, false);
}
