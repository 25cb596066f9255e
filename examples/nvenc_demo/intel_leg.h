// The demo's Intel leg: the test pattern through the Intel H.264 encoder and
// back through the Intel decoder, both on the stand-in Media SDK runtime.
#pragma once

// Encodes `frames` pictures of the pattern with HwCreateVideoEncoder(2),
// decodes the stream with HwCreateVideoDecoder(2) and with libavcodec,
// prints a summary and answers whether every picture matched.
bool runIntelLeg(int frames);
