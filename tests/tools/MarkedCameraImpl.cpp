// A passthrough implementation library that leaves a mark each time it is
// asked for an object: its fetch function appends "constructed <instance>
// <pid>" to the file the environment's CAMRES_TEST_FETCH_MARKER names, so a
// test sees whether a tool constructed the implementation.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "TestCameraService.h"

// The caller takes the first strong reference.
extern "C" __attribute__((
        visibility("default"))) ::vendor::tavro::hardware::camera::camResource::V1_6::IHwCameraResourceService*
HIDL_FETCH_IHwCameraResourceService(const char* instance) {
    if (const char* marker = std::getenv("CAMRES_TEST_FETCH_MARKER"); marker != nullptr) {
        const int fd = open(marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dprintf(fd, "constructed %s %d\n", instance != nullptr ? instance : "", static_cast<int>(getpid()));
            close(fd);
        }
    }
    return new camres::transport_test::TestCameraService(instance != nullptr ? instance : "");
}
