// Encoder and decoder sessions of the benchmark binary on the stand-ins, one
// frame at a time, shared by the single-session benchmarks (encode/...,
// decode/...) and the multi-session one (sessions/...).
//
// Encoders (made by HwCreateVideoEncoder, stand-ins in synthetic mode with
// their own checks on the fast path): one frame is addRawFrame of an I420
// host frame, then getEncodedFrame and the give-back of every output buffer
// ready. Host frames stay in cache or rotate through more than the
// last-level cache (each session its own frames).
//
// Decoders (made by HwCreateVideoDecoder, stand-ins with their benchmark fast
// paths): one frame is one decode call and the delivery of its picture to
// onFrame.
// - NVIDIA: a scripted NVCUVID parser decodes and displays one picture per
//   packet inside decode; the picture reaches onFrame before decode returns.
// - Intel: synthetic access units of the stand-in runtime's encoder; the
//   picture reaches onFrame on the decoder's delivery thread, which the
//   session waits for (a condition variable, no sleep).
//
// The NVCUVID stand-in's scripts are one queue for the whole process, so
// sessions are opened as a group: beginSessions before the first open,
// sessionsOpened once every session of the group is open (before any
// warm-up), endSessions after the last one is closed. A group may mix kinds;
// its sessions may be opened, driven and closed on different threads (one
// thread at a time per session). Groups do not overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"

namespace bench {

enum class SessionKind { NvidiaH264Encoder, IntelH264Encoder, NvidiaHevcEncoder, IntelHevcEncoder, NvidiaDecoder,
                         IntelDecoder };

// Short name of a kind, e.g. "nvidia_h264" or "nvidia_decoder".
const char* sessionName(SessionKind kind);

class Session {
public:
    virtual ~Session() = default;
    // One frame through the session; false on a fault (error() tells).
    virtual bool one() = 0;
    // The bytes of one frame the host hands over (encoders: the I420 frame)
    // or receives (decoders: the picture onFrame sees).
    virtual size_t frameBytes() const = 0;
    // After the last frame: false when pictures went missing or came at
    // another size (error() tells).
    virtual bool check() { return m_error.empty(); }
    // Frames offered again because the encoder's ring was full.
    uint64_t refusals() const { return m_refusals; }
    const std::string& error() const { return m_error; }

    // The frames a session takes before it counts as warm.
    static constexpr int kWarmUpFrames = 30;
    // Offers kWarmUpFrames frames; false on a fault.
    bool warmUp();

protected:
    bool fail(const char* text);
    std::string m_error;
    uint64_t m_refusals = 0;
};

// Process-wide steps of a group (see above); false with `error` set when the
// stand-ins cannot be reached.
bool beginSessions(const std::vector<SessionKind>& kinds, const Resolution& res, std::string* error);
void sessionsOpened(const std::vector<SessionKind>& kinds);
void endSessions(const std::vector<SessionKind>& kinds);

// Opens one session of the group, ready for warmUp; null with `error` set on
// failure. `cold`: encoders' host frames rotate through more than the
// last-level cache (decoders ignore it).
std::unique_ptr<Session> openSession(SessionKind kind, const Resolution& res, bool cold, std::string* error);

}  // namespace bench
