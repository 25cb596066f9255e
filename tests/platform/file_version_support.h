// Reads the fixed file information of a file's version resource through the
// platform layer, step by step as the NVIDIA encoder's version gate does.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

inline ::testing::AssertionResult readFileVersion(const std::string& path, platform::FixedFileInfo* out,
                                                  uint32_t* length = nullptr) {
    const uint32_t size = platform::getFileVersionInfoSize(path);
    if (size == 0) return ::testing::AssertionFailure() << path << ": no version resource";
    std::string block(size, '\0');
    if (!platform::getFileVersionInfo(path, size, &block[0])) {
        return ::testing::AssertionFailure() << path << ": version resource unreadable";
    }
    const platform::FixedFileInfo* info = nullptr;
    if (!platform::verQueryRootValue(block.data(), &info, length) || !info) {
        return ::testing::AssertionFailure() << path << ": no fixed file information";
    }
    *out = *info;
    return ::testing::AssertionSuccess();
}

// The version of the probe library: driver 344.76, file version 6.14.13.4476.
inline void expectDriverVersion34476(const std::string& path) {
    platform::FixedFileInfo info{};
    uint32_t length = 0;
    ASSERT_TRUE(readFileVersion(path, &info, &length));
    EXPECT_EQ(52u, length);
    EXPECT_EQ(platform::kFixedFileInfoSignature, info.dwSignature);
    EXPECT_EQ(0x6000Eu, info.dwFileVersionMS);
    EXPECT_EQ(0xD117Cu, info.dwFileVersionLS);
}
