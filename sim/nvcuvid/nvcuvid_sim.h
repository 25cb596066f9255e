// The NVCUVID stand-in's entry points, behind the exported names of
// nvcuvid_sim_exports.cpp (which a build may leave one of out).
#pragma once

#include "vendor/nvcuvid_api.h"

namespace nvsim {

// Declares one function per NVCUVID entry point, with the vendor header's types. Data passes from
// parseVideoData through the parser's callbacks to decodePicture, then out through a map call,
// whose address the matching unmap takes back.
CUresult createVideoParser(CUvideoparser* pObj, CUVIDPARSERPARAMS* pParams);
CUresult parseVideoData(CUvideoparser obj, CUVIDSOURCEDATAPACKET* pPacket);
CUresult destroyVideoParser(CUvideoparser obj);
// pdc goes both ways: the caller fills in codec, chroma format and bit depth, and the answer is
// written to the same record.
CUresult getDecoderCaps(CUVIDDECODECAPS* pdc);
CUresult createDecoder(CUvideodecoder* phDecoder, CUVIDDECODECREATEINFO* pdci);
CUresult reconfigureDecoder(CUvideodecoder hDecoder, CUVIDRECONFIGUREDECODERINFO* info);
CUresult decodePicture(CUvideodecoder hDecoder, CUVIDPICPARAMS* pPicParams);
CUresult getDecodeStatus(CUvideodecoder hDecoder, int nPicIdx, CUVIDGETDECODESTATUS* pStatus);
// For NV12 at pitch 2048 and target height 1080, chroma starts 2048 x 1080 = 2211840 bytes after
// *pDevPtr.
CUresult mapVideoFrame64(CUvideodecoder hDecoder, int nPicIdx, unsigned long long* pDevPtr, unsigned int* pPitch,
                         CUVIDPROCPARAMS* pVPP);
CUresult unmapVideoFrame64(CUvideodecoder hDecoder, unsigned long long devPtr);
// Same as mapVideoFrame64 but for the address type: an unsigned int cannot hold an address of 4
// GiB or above.
CUresult mapVideoFrame32(CUvideodecoder hDecoder, int nPicIdx, unsigned int* pDevPtr, unsigned int* pPitch,
                         CUVIDPROCPARAMS* pVPP);
CUresult unmapVideoFrame32(CUvideodecoder hDecoder, unsigned int devPtr);
CUresult destroyDecoder(CUvideodecoder hDecoder);
CUresult ctxLockCreate(CUvideoctxlock* pLock, CUcontext ctx);
// Decoders refer to the lock through their creation record, so destroy them first.
CUresult ctxLockDestroy(CUvideoctxlock lck);
// take: cuvidCtxLock; otherwise cuvidCtxUnlock.
CUresult ctxLock(CUvideoctxlock lck, unsigned int flags, bool take);

}  // namespace nvsim
