// The hash chains in the code against the frozen definition files: every
// entry for versions 1.0 to 1.5 is the SHA-256 of its IHwCameraResourceService.hal
// (computed from the files when the build is configured), and the last entry
// is the published digest of android.hidl.base@1.0::IBase.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <hal_digests.h>

#include "SiblingFixtures.h"

namespace camres::testing::siblings {
namespace {

constexpr char kPublishedIBaseDigest[] = "ec7fd79ed02dfa85bc499426adae3ebe23ef0524f3cd6957139324b83b18ca4c";

std::string hex(const ::android::hardware::hidl_array<uint8_t, 32>& digest) {
    std::string text;
    for (size_t i = 0; i < digest.size(); ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x", digest[i]);
        text += byte;
    }
    return text;
}

// The digest of the definition at `path` (relative to interfaces/), or "".
std::string fileDigest(const std::string& path) {
    for (const HalDigest& d : kHalDigests) {
        if (path == d.path) return d.sha256;
    }
    return "";
}

std::vector<std::string> hashChainOf(int minor) {
    std::vector<std::string> chain;
    Return<void> ret =
            makeFake(minor, nullptr)
                    ->getHashChain([&](const hidl_vec<::android::hardware::hidl_array<uint8_t, 32>>& hashes) {
                        for (const auto& h : hashes) chain.push_back(hex(h));
                    });
    EXPECT_TRUE(ret.isOk()) << ret.description();
    return chain;
}

TEST(DigestTest, HashChainsAreTheDigestsOfTheDefinitionFiles) {
    for (int minor = 0; minor <= 5; ++minor) {
        SCOPED_TRACE("version 1." + std::to_string(minor));
        const std::vector<std::string> chain = hashChainOf(minor);
        ASSERT_EQ(chain.size(), static_cast<size_t>(minor) + 2);
        // Entry k names version 1.(minor - k), as the interface chain does.
        for (int k = 0; k <= minor; ++k) {
            const std::string path = "camResource/1." + std::to_string(minor - k) + "/IHwCameraResourceService.hal";
            SCOPED_TRACE(path);
            const std::string expected = fileDigest(path);
            ASSERT_FALSE(expected.empty()) << "no such definition file";
            EXPECT_EQ(chain[k], expected);
        }
        EXPECT_EQ(chain.back(), kPublishedIBaseDigest);
    }
}

}  // namespace
}  // namespace camres::testing::siblings
