// The one creation function of each back end. HwCreateVideoEncoder and
// HwCreateVideoDecoder route to these by type code.
//
// Each accepts the type values routed to it, builds one object of its back-end
// class (encoders also run its init) and returns a VELTRAN_RETCODE. It stores
// the object in *out only when it returns HW_RET_OK; on any other result it has
// destroyed what it built and leaves *out untouched.
#pragma once

#include "hwvideo/hwvideo.h"

int HwCreateNvVideoEncoder(int type, HwVideoEncoder** out);
int HwCreateIntelVideoEncoder(int type, HwVideoEncoder** out);
int HwCreateNvVideoDecoder(int type, HwVideoDecoder** out);
int HwCreateIntelVideoDecoder(int type, HwVideoDecoder** out);
