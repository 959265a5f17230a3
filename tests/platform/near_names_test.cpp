// "Did you mean" for instance names (hidl/NearNames.h): which names are near
// enough to be a typo, and which of them are named.

#include <hidl/NearNames.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using ::android::hardware::details::editDistance;
using ::android::hardware::details::nearestNames;

// The parts around the version: camera("1.6", "default") ends in
// "@1.6::IHwCameraResourceService/default".
const std::string kCamera = "vendor.tavro.hardware.camera.camResource@";
const std::string kService = "::IHwCameraResourceService/";

std::string camera(const std::string& version, const std::string& instance) {
    return kCamera + version + kService + instance;
}

// Insertions, deletions and substitutions cost one each, so two swapped letters count 2. "kitten"
// to "sitting" is two substitutions and one insertion. Each pair is tried both ways because the
// distance must be symmetric.
TEST(NearNamesTest, EditDistance) {
    const struct {
        const char* a;
        const char* b;
        size_t distance;
    } rows[] = {
            {"", "", 0},        {"default", "default", 0}, {"default", "defualt", 2}, {"default", "defaults", 1},
            {"default", "", 7}, {"inproc", "inprco", 2},   {"abc", "xbz", 2},         {"kitten", "sitting", 3},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(editDistance(row.a, row.b), row.distance) << row.a << " / " << row.b;
        EXPECT_EQ(editDistance(row.b, row.a), row.distance) << row.b << " / " << row.a;
    }
}

TEST(NearNamesTest, TyposAndOtherVersionsAreNamedFarNamesAreNot) {
    // A 1.6 service registered under its whole chain, a 1.6 "inproc", and a
    // sub-service.
    std::vector<std::string> registered;
    for (const char* v : {"1.0", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6"}) registered.push_back(camera(v, "default"));
    registered.push_back(camera("1.6", "inproc"));
    registered.push_back("vendor.tavro.hardware.camera.camResource.dceService@1.0::IHwDceService/default");
    // The version does not decide what is nearest: "defualt" at 1.5 must yield "default" at 1.6,
    // although 1.5 is registered and its full text is closer. Of the versions that fit, just the
    // newest is named.
    const struct {
        const char* what;
        std::string wanted;
        std::vector<std::string> named;
    } rows[] = {
            {"a swapped letter", camera("1.6", "defualt"), {camera("1.6", "default")}},
            {"another version: the newest registered", camera("1.9", "default"), {camera("1.6", "default")}},
            {"an older version", camera("1.5", "inproc"), {camera("1.6", "inproc")}},
            {"a typo and another version", camera("1.5", "defualt"), {camera("1.6", "default")}},
            {"a typo in the interface", kCamera + "1.6::IHwCameraResourceServic/default", {camera("1.6", "default")}},
            {"the nearest only", camera("1.6", "inprocc"), {camera("1.6", "inproc")}},
            {"nothing like it", camera("1.6", "nothing-like-it"), {}},
            {"another interface entirely", "android.hardware.foo@1.0::IFoo/default", {}},
            {"the name itself is no suggestion", camera("1.6", "inproc"), {}},
    };
    for (const auto& row : rows) {
        // Compares whole lists, so a surplus name fails as well as a missing one.
        EXPECT_EQ(nearestNames(row.wanted, registered), row.named) << row.what;
    }
}

// Plain method names work too, without a version or an instance. "getDceServce" lacks one letter
// of the first name and is further from the others. "ab" is one insertion away from all four
// candidates, and the first three are named in the order of the list.
TEST(NearNamesTest, TiesAreAllNamedUpToThree) {
    const std::vector<std::string> methods = {"getDceService", "getORBService", "getMatcherService", "connect"};
    EXPECT_EQ(nearestNames("getDceServce", methods), std::vector<std::string>{"getDceService"});
    const std::vector<std::string> four = {"ab1", "ab2", "ab3", "ab4"};
    EXPECT_EQ(nearestNames("ab", four), (std::vector<std::string>{"ab1", "ab2", "ab3"}));
}

}  // namespace
