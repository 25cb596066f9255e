// The demo's Intel leg: the same pattern through the Intel H.264 encoder and
// back through the Intel decoder, both on the stand-in Media SDK runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

struct IntelLegPicture {
    std::vector<uint8_t> y, u, v;   // I420, tightly packed
};

// Encodes `frames` pictures of the pattern with HwCreateVideoEncoder(2),
// decodes the stream with HwCreateVideoDecoder(2) and with libavcodec,
// prints a summary and answers whether every picture matched.
bool runIntelLeg(int width, int height, int frameRate, int frames,
                 const std::function<IntelLegPicture(int index)>& pattern);
