// Status codes by name (utils/Errors.h): every message shows a name, not a
// bare number, wherever one can be had.

#include <utils/Errors.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(StatusToStringTest, NamesEveryCode) {
    struct Case {
        android::status_t status;
        const char* name;
    };
    const Case kCases[] = {
            {android::OK, "OK"},
            {android::DEAD_OBJECT, "DEAD_OBJECT"},
            {android::NO_INIT, "NO_INIT"},
            {android::UNKNOWN_ERROR, "UNKNOWN_ERROR"},
            {android::FAILED_TRANSACTION, "FAILED_TRANSACTION"},
            {-EMFILE, "EMFILE (Too many open files)"},  // a system call's failure handed on
            {-ECONNREFUSED, "ECONNREFUSED (Connection refused)"},
            {12345, "status 12345"},  // not a code at all
            {android::UNKNOWN_ERROR + 5, "status -2147483643"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(android::statusToString(c.status), c.name);
    }
}

}  // namespace
