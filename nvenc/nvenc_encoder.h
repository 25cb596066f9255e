// HwVideoEncoder_nvidia: the NVIDIA encoder object the host holds. It
// implements the HwVideoEncoder interface by forwarding to its session object
// (nvenc_session.h), which it owns from creation until endEncode or its
// destruction.
//
// Threading: not safe for concurrent calls, except releaseOutputBuffer, which
// touches only the output-buffer registry (never the session) and may come
// from any host thread, also while endEncode runs.
#pragma once

#include <memory>

#include "hwvideo/hwvideo.h"
#include "nvenc/nvenc_session.h"

class HwVideoEncoder_nvidia final : public HwVideoEncoder {
public:
    HwVideoEncoder_nvidia() = default;

    // Hands the session object to the facade (once, by the factory).
    void attachSession(std::unique_ptr<HwVideoEncoder_nvidia_base_private> session);
    // The session object; null after endEncode.
    HwVideoEncoder_nvidia_base_private* session() const { return m_session.get(); }

    bool init() override;                                                            // 0
    void dumpCaps() override;                                                        // 1
    bool setConfig(const HwVideoEncoderConfig* config) override;                     // 2
    unsigned int getSps(unsigned char* out) override;                                // 3
    unsigned int getPps(unsigned char* out) override;                                // 4
    unsigned int getVps(unsigned char* out) const override;                          // 5
    bool beginEncode(bool start) override;                                           // 6
    bool reconfigure(int width, int height, int bitrateKbps, int frameRate, int reserved,
                     int flags) override;                                            // 7
    bool restartEncode(bool start) override;                                         // 8
    bool addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                     int baseFrameNumber) override;                                  // 9
    bool getEncodedFrame(HwEncodedOutputFrame* out) override;                        // 10
    bool endEncode() override;                                                       // 11
    const char* getLastError() override;                                             // 12
    bool reservedQuery() override;                                                   // 13
    void releaseOutputBuffer(const HwEncodedOutputFrame* frame) override;            // 14

protected:
    // Releases a session the host did not end: the session's resources (CUDA
    // context first), then its CUDA driver library, then the object.
    ~HwVideoEncoder_nvidia() override;                                               // 15

private:
    bool haveSession(const char* operation) const;

    std::unique_ptr<HwVideoEncoder_nvidia_base_private> m_session;
};
