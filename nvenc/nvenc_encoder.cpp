#include "nvenc/nvenc_encoder.h"

#include <cstring>

#include "hw_log.h"

void HwVideoEncoder_nvidia::attachSession(std::unique_ptr<HwVideoEncoder_nvidia_base_private> session) {
    m_session = std::move(session);
}

bool HwVideoEncoder_nvidia::haveSession(const char* operation) const {
    if (m_session) return true;
    HwLog(4, "HwVideoEncoder_nvidia::%s: the encoder has been ended\n", operation);
    return false;
}

bool HwVideoEncoder_nvidia::init() { return haveSession("init") && m_session->init(); }

void HwVideoEncoder_nvidia::dumpCaps() {
    if (haveSession("dumpCaps")) m_session->dumpCaps();
}

bool HwVideoEncoder_nvidia::setConfig(const HwVideoEncoderConfig* config) {
    if (!haveSession("setConfig")) return false;
    if (!config) {
        HwLog(4, "HwVideoEncoder_nvidia::setConfig: null configuration\n");
        return false;
    }
    m_session->setConfig(config);
    return true;
}

unsigned int HwVideoEncoder_nvidia::getSps(unsigned char* out) {
    return haveSession("getSps") ? m_session->getSps(out) : 0;
}

unsigned int HwVideoEncoder_nvidia::getPps(unsigned char* out) {
    return haveSession("getPps") ? m_session->getPps(out) : 0;
}

unsigned int HwVideoEncoder_nvidia::getVps(unsigned char* out) const {
    return haveSession("getVps") ? m_session->getVps(out) : 0;
}

bool HwVideoEncoder_nvidia::beginEncode(bool start) {
    return haveSession("beginEncode") && m_session->beginEncode(start);
}

bool HwVideoEncoder_nvidia::reconfigure(int width, int height, int bitrateKbps, int frameRate, int, int) {
    return haveSession("reconfigure") && m_session->reconfigure(width, height, bitrateKbps, frameRate);
}

bool HwVideoEncoder_nvidia::restartEncode(bool start) {
    return haveSession("restartEncode") && m_session->restartEncode(start);
}

bool HwVideoEncoder_nvidia::addRawFrame(const HwRawFrame* frame, int ackCount, const int* ackList, int lossClass,
                                        int baseFrameNumber) {
    return haveSession("addRawFrame") &&
           m_session->addRawFrame(frame, ackCount, ackList, lossClass, baseFrameNumber);
}

bool HwVideoEncoder_nvidia::getEncodedFrame(HwEncodedOutputFrame* out) {
    return haveSession("getEncodedFrame") && m_session->getEncodedFrame(out);
}

bool HwVideoEncoder_nvidia::endEncode() {
    if (!m_session) return true;
    const bool released = m_session->releaseResources();
    // What a failed release kept (the CUDA context) is released once more
    // before the session goes, so that a passing failure leaks nothing; the
    // failure is still reported.
    if (!released) m_session->releaseResources();
    m_session.reset();
    return released;
}

const char* HwVideoEncoder_nvidia::getLastError() {
    // After endEncode nothing can have failed since: the text of code 0.
    return m_session ? m_session->getLastError() : HwNvEncErrorText(HW_NVENC_NO_ERROR);
}

bool HwVideoEncoder_nvidia::reservedQuery() { return false; }

void HwVideoEncoder_nvidia::releaseOutputBuffer(const HwEncodedOutputFrame* frame) {
    // The session is not touched: a give-back may come from another thread
    // while endEncode destroys it. The registry returns the buffer to the
    // session's pool while that lives and frees it after.
    HwOutputBufferPool::giveBack(frame, "HwVideoEncoder_nvidia::releaseOutputBuffer");
}

HwVideoEncoder_nvidia::~HwVideoEncoder_nvidia() {
    if (!m_session) return;
    // A session whose init threw before counting still holds what it bound, so
    // it is released whenever the count does not stay above zero.
    if (--m_session->m_initCount <= 0) m_session->releaseResources();
    // Only after the release has destroyed the CUDA context (or tried to).
    if (m_session->encCuda.loaded()) m_session->encCuda.unload();
    m_session.reset();
}
