// The demo's HEVC leg: HwCreateVideoEncoder(3) on the same kind of test
// pattern, the stream written next to the H.264 one, decoded back with
// libavcodec and rebuilt from getVps / getSps / getPps.
#pragma once

#include <string>

// Encodes `frames` frames, writes the Annex B stream next to the H.264 one
// (its name with ".hevc" in place of ".h264") and prints its summary; true
// when every check passed.
bool runHevcDemo(const std::string& h264Path, int frames);
