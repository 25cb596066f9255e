// Helpers shared by the Intel encoder's source files.
#pragma once

#include <cstdint>

#include "platform/platform.h"

namespace hw_intel {

// The error line of a failing call on standard output: status, qualified
// operation name and the fixed number of the call site.
void errorLine(int status, const char* operation, int line);

// A wait of at most `budgetMs` milliseconds of platform::timeGetTime.
class WaitBudget {
public:
    explicit WaitBudget(uint32_t budgetMs) : m_start(platform::timeGetTime()), m_budget(budgetMs) {}
    uint32_t elapsed() const { return platform::timeGetTime() - m_start; }
    bool spent() const { return elapsed() >= m_budget; }
    uint32_t remaining() const {
        const uint32_t e = elapsed();
        return e >= m_budget ? 0 : m_budget - e;
    }
private:
    uint32_t m_start;
    uint32_t m_budget;
};

}  // namespace hw_intel
