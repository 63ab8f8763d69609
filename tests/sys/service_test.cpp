#include <gtest/gtest.h>

#include "internal/sys/service.h"

namespace qelva::sys {
namespace {

// The service manager starts a service without a console and without
// standard handles. Where the parent can be read, it alone decides; where it
// cannot, a process with neither a console nor a standard handle tries the
// dispatcher rather than risk being killed by the manager after 30 s with
// nothing logged.
TEST(ClassifyStart, ParentDecidesAndTheSignsStandInWhenItIsUnknown) {
    struct Case {
        std::optional<bool> parentIsManager;
        bool hasConsole;
        bool hasStandardHandles;
        Start expected;
    };
    const Case cases[] = {
        {true, false, false, Start::Service},
        {true, true, true, Start::Service},
        {false, false, false, Start::Console},
        {false, true, false, Start::Console},
        {std::nullopt, false, false, Start::MaybeService},
        {std::nullopt, true, false, Start::Console},
        {std::nullopt, false, true, Start::Console},
        {std::nullopt, true, true, Start::Console},
    };
    for (const Case& c : cases) {
        StartSigns signs;
        signs.parentIsManager = c.parentIsManager;
        signs.hasConsole = c.hasConsole;
        signs.hasStandardHandles = c.hasStandardHandles;
        EXPECT_EQ(classifyStart(signs), c.expected)
            << "parent " << (c.parentIsManager ? (*c.parentIsManager ? "manager" : "other") : "unknown")
            << ", console " << c.hasConsole << ", standard handles " << c.hasStandardHandles;
    }
}

// Started from a test runner, this process is no service.
TEST(HowStarted, ATestIsTheConsoleProgram) { EXPECT_EQ(HowStarted(), Start::Console); }

}  // namespace
}  // namespace qelva::sys
