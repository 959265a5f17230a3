#pragma once

#include <gtest/gtest.h>

#include "TestService.h"
#include "TransportHarness.h"

namespace camres::transport_test {

// The base of the transport tests that run processes: this process's runtime
// directory and test stub, and the test's World (manager and children),
// ended with the test.
class ProcessFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(testRuntimeDir().empty());
        registerTestStub();  // local objects handed to other processes
    }
    void TearDown() override { world.stop(); }

    World world;
};

}  // namespace camres::transport_test
