// The demo's decoding leg: the H.264 stream the demo wrote is decoded through
// HwCreateVideoDecoder(1) (the NVCUVID stand-in, in its libavcodec mode, on
// the loader path) and compared picture by picture with libavcodec's own
// decode of the same access units.
#pragma once

#include <string>

// Prints a summary; true when both decodes agree on every picture and every
// picture came back with its packet's timestamp.
bool runNvidiaDecodingLeg(const std::string& annexBPath);
