// The settings reader (utils/Settings.h): each family against a table of
// values, and the settings of the runtime read through it, with the warning
// they log and the value they use.

#include <utils/Settings.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hidl/Manifest.h>
#include <hidl/PassthroughLoader.h>
#include <hidl/ServiceManagement.h>

namespace {

using ::android::IntegerSetting;
using ::android::parseSetting;
using ::android::PathSetting;
using ::android::SettingWord;
using ::android::TagSetting;
using ::android::WordSetting;
using ::testing::HasSubstr;

namespace details = ::android::hardware::details;

// Sets (or with null unsets) an environment variable for one scope.
class ScopedEnv {
  public:
    // The old value is copied into a string before setenv runs, because the pointer from getenv
    // may no longer hold once the variable changes.
    ScopedEnv(const char* name, const char* value) : name(name) {
        if (const char* old = getenv(name)) previous = old;
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    // Puts back what the constructor found. Two scopes on one variable in the same block unwind in
    // reverse order, so the later one restores the earlier one's value before that one restores
    // the original.
    ~ScopedEnv() {
        if (previous) {
            setenv(name.c_str(), previous->c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
    // A copy would restore the variable a second time, at the end of a different scope.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name;
    // Empty means the variable was not set at all, which is different from set to an empty string;
    // the destructor unsets it in the first case only.
    std::optional<std::string> previous;
};

// A row: the text given (null: unset), the value it must come to, and the
// warning it must give (empty: none).
template <typename T>
struct Row {
    // Not owned: a row made from c_str() needs its string to live until checkRows returns.
    const char* text;
    T value;
    std::string warning;
};

// Callers name both template arguments, since T cannot be deduced from a braced list of rows.
template <typename Setting, typename T>
void checkRows(const Setting& setting, const std::vector<Row<T>>& rows) {
    for (const Row<T>& row : rows) {
        SCOPED_TRACE(row.text != nullptr ? row.text : "(unset)");
        // Null becomes an empty optional here, because a string_view must not be built from a null
        // pointer.
        const auto got = parseSetting(setting, row.text != nullptr ? std::optional<std::string_view>(row.text)
                                                                   : std::optional<std::string_view>());
        EXPECT_EQ(got.value, row.value);
        EXPECT_EQ(got.warning, row.warning);
        // A refused text still counts as given: value falls back to the default, but this flag
        // tells it from an unset variable.
        EXPECT_EQ(got.given, row.text != nullptr);
    }
}

// Both ends of the range belong to it: 0 and 86400000 pass, 86400001 does not. The word gives -1,
// a value outside the range, so the text "-1" is refused while "forever" in either case reaches
// it. The number must fill the whole text, with no leading space and no unit after it.
TEST(SettingsTest, IntegersInARangeWithAUnitAndWords) {
    constexpr SettingWord kForever[] = {{"forever", -1}};
    const IntegerSetting wait{"CAMRES_X_MS", 5000, 0, 86400000, "ms", kForever};
    // The end shared by the refusals; each row puts the variable's name and the quoted text in
    // front of it.
    const std::string refused = " is not a number of ms in 0..86400000 or forever; using 5000 ms";
    checkRows<IntegerSetting, int64_t>(
            wait, {
                          {nullptr, 5000, ""},
                          {"250", 250, ""},
                          {"0", 0, ""},
                          {"86400000", 86400000, ""},
                          {"forever", -1, ""},
                          {"Forever", -1, ""},
                          {"abc", 5000, "CAMRES_X_MS=\"abc\"" + refused},
                          // Past int64: refused, not wrapped.
                          {"99999999999999999999", 5000, "CAMRES_X_MS=\"99999999999999999999\"" + refused},
                          {"86400001", 5000, "CAMRES_X_MS=\"86400001\"" + refused},
                          {"-1", 5000, "CAMRES_X_MS=\"-1\"" + refused},
                          {" 5", 5000, "CAMRES_X_MS=\" 5\"" + refused},
                          {"5ms", 5000, "CAMRES_X_MS=\"5ms\"" + refused},
                  });
}

// With the last argument true a number may end in k, m or g, in either case, for a shift by 10, 20
// or 30 bits: "64k" is 65536. The suffix needs digits before it. The limit holds after scaling:
// 9999999999 fits in int64, but times 2^30 it is about 1.07e19, above the maximum of about
// 9.22e18.
TEST(SettingsTest, ByteCountsWithSuffixes) {
    const IntegerSetting bytes{"CAMRES_X_BYTES", 4096, 1, INT64_MAX, "bytes", {}, true};
    const std::string refused =
            " is not a number of bytes in 1.." + std::to_string(INT64_MAX) + " (k, m, g allowed); using 4096 bytes";
    checkRows<IntegerSetting, int64_t>(bytes, {
                                                      {"512", 512, ""},
                                                      {"64k", 64 << 10, ""},
                                                      {"3M", 3 << 20, ""},
                                                      {"2g", int64_t{2} << 30, ""},
                                                      {"0", 4096, "CAMRES_X_BYTES=\"0\"" + refused},
                                                      {"k", 4096, "CAMRES_X_BYTES=\"k\"" + refused},
                                                      {"9999999999g", 4096, "CAMRES_X_BYTES=\"9999999999g\"" + refused},
                                                      {"12t", 4096, "CAMRES_X_BYTES=\"12t\"" + refused},
                                              });
}

TEST(SettingsTest, OneOfAFewWords) {
    // The order matters to the expected text: the warning lists the words as they stand here, and
    // finds the default's word by its value, so 1 is shown as shm.
    constexpr SettingWord kChannels[] = {{"shm", 1}, {"socket", 0}};
    const WordSetting channel{"CAMRES_X_CHANNEL", 1, kChannels};
    checkRows<WordSetting, int64_t>(
            channel, {
                             {nullptr, 1, ""},
                             {"socket", 0, ""},
                             {"SHM", 1, ""},
                             {"foo", 1, "CAMRES_X_CHANNEL=\"foo\" is not one of shm or socket; using shm"},
                             {"sockets", 1, "CAMRES_X_CHANNEL=\"sockets\" is not one of shm or socket; using shm"},
                     });
}

// Names are joined by OR, so "hal,view" is 0x800 | 0x8 = 0x808; a mask may be hexadecimal or
// decimal, as 2048 is 0x800. One bad entry refuses the whole list, and the empty name after a
// trailing comma is a bad entry. For "hal,zz" the default equals the bit of hal, so only the
// warning shows that the list was refused.
TEST(SettingsTest, TagListsByNameOrMask) {
    constexpr SettingWord kTags[] = {{"hal", 0x800}, {"view", 0x8}};
    const TagSetting tags{"CAMRES_X_TAGS", 0x800, kTags};
    const std::string refused = " is not a list of tags (hal or view, comma-separated) or a mask; using hal";
    checkRows<TagSetting, uint64_t>(tags, {
                                                  {nullptr, 0x800, ""},
                                                  {"view", 0x8, ""},
                                                  {"hal,view", 0x808, ""},
                                                  {"0x8", 0x8, ""},
                                                  {"2048", 0x800, ""},
                                                  // A name nobody traces under: no file of events without a word.
                                                  {"zz", 0x800, "CAMRES_X_TAGS=\"zz\"" + refused},
                                                  {"hal,zz", 0x800, "CAMRES_X_TAGS=\"hal,zz\"" + refused},
                                                  {"hal,", 0x800, "CAMRES_X_TAGS=\"hal,\"" + refused},
                                          });
}

TEST(SettingsTest, PathsThatMustExist) {
    // A writable array, because mkdtemp replaces the X's in place; paths under it can be built
    // only after that call.
    char dir[] = "/tmp/camres-settings-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string file = std::string(dir) + "/manifest";
    // The file stays empty: the setting asks only that it exists and is of the right kind.
    const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    const std::string missing = std::string(dir) + "/nothing";
    // The last argument is only the wording after "using" in the warning; the value of a refused
    // path is nullopt.
    const PathSetting aFile{"CAMRES_X_FILE", PathSetting::Kind::kFile, "no file"};
    const PathSetting aDirectory{"CAMRES_X_DIR", PathSetting::Kind::kDirectory, "the default"};
    using Value = std::optional<std::string>;
    checkRows<PathSetting, Value>(
            aFile, {
                           {nullptr, std::nullopt, ""},
                           {file.c_str(), file, ""},
                           {missing.c_str(), std::nullopt,
                            "CAMRES_X_FILE=\"" + missing +
                                    "\" is not an existing file (No such file or directory); using no file"},
                           {dir, std::nullopt,
                            "CAMRES_X_FILE=\"" + std::string(dir) +
                                    "\" is not an existing file (it is a directory); using no file"},
                   });
    // The opposite kind: the same directory now passes, and the file that passed above is refused
    // with its own reason.
    checkRows<PathSetting, Value>(aDirectory, {
                                                      {dir, std::string(dir), ""},
                                                      {file.c_str(), std::nullopt,
                                                       "CAMRES_X_DIR=\"" + file +
                                                               "\" is not an existing directory (it is not a "
                                                               "directory); using the default"},
                                              });
    // The file goes first, since rmdir removes only an empty directory.
    unlink(file.c_str());
    rmdir(dir);
}

TEST(SettingsTest, ALongValueIsCutInTheWarning) {
    // With no unit and no words given, the warning has neither "of ms" nor "or forever" in it.
    const IntegerSetting count{"CAMRES_X_COUNT", 3, 1, 10};
    const std::string blob(5000, '7');
    const auto got = parseSetting(count, blob);
    EXPECT_EQ(got.value, 3);
    // The 5000 digits must not reach the log whole; the cut text ends in dots inside the closing
    // quote, and the range and default still follow it.
    EXPECT_LT(got.warning.size(), 300u);
    EXPECT_THAT(got.warning, HasSubstr("...\" is not a number in 1..10; using 3"));
}

// The runtime's own settings, read from the environment: the value used and
// the one warning line.
TEST(SettingsTest, TheServiceWaitSetting) {
    const struct {
        const char* text;
        long used;
        const char* warning;  // logged, or null: nothing
    } rows[] = {
            {nullptr, 5000, nullptr},
            {"1500", 1500, nullptr},
            {"0", 0, nullptr},
            {"forever", details::kWaitForever, nullptr},
            {"99999999999999999999", 5000,
             "CAMRES_SERVICE_WAIT_MS=\"99999999999999999999\" is not a number of ms in 0..86400000 or forever; "
             "using 5000 ms"},
            {"abc", 5000, "CAMRES_SERVICE_WAIT_MS=\"abc\" is not a number of ms"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text != nullptr ? row.text : "(unset)");
        // Made inside the loop, so each row's value is undone before the next row sets its own.
        const ScopedEnv env("CAMRES_SERVICE_WAIT_MS", row.text);
        testing::internal::CaptureStderr();
        // Called twice within one capture: the value must be the same both times, and a warning
        // repeated by the second call would show in the log.
        EXPECT_EQ(details::serviceWaitMs(), row.used);
        EXPECT_EQ(details::serviceWaitMs(), row.used);
        const std::string log = testing::internal::GetCapturedStderr();
        if (row.warning == nullptr) {
            EXPECT_EQ(log, "");
        } else {
            // This also guards the next check: find and rfind agree when the name occurs once, but
            // they would agree as well if it did not occur at all.
            EXPECT_THAT(log, HasSubstr(row.warning));
            // Read at every lookup, said once.
            EXPECT_EQ(log.find("CAMRES_SERVICE_WAIT_MS"), log.rfind("CAMRES_SERVICE_WAIT_MS")) << log;
        }
    }
}

// A bad CAMRES_MANIFEST gives no manifest and one problem that names the path, the reason and the
// consequence. The problems come back in the result, so nothing is captured from stderr here.
TEST(SettingsTest, AManifestThatIsNoFileIsAProblemNotSilence) {
    char dir[] = "/tmp/camres-manifest-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/no-manifest";
    const struct {
        std::string path;
        const char* why;
    } rows[] = {{missing, "(No such file or directory)"}, {dir, "(it is a directory)"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        const ScopedEnv env("CAMRES_MANIFEST", row.path.c_str());
        const details::Manifest m = details::readManifest();
        EXPECT_FALSE(m.exists);
        EXPECT_EQ(m.path, row.path);
        // An assertion that ends the test, because the next line indexes the list.
        ASSERT_EQ(m.problems.size(), 1u);
        EXPECT_EQ(m.problems[0], "CAMRES_MANIFEST=\"" + row.path + "\" is not an existing file " + row.why +
                                         "; using no manifest (every instance over hwbinder)");
    }
    // At its default place a directory is said to be one, not a line ignored.
    const std::string runtime = std::string(dir) + "/run";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((runtime + "/manifest").c_str(), 0700), 0);
    // The setting has to be unset for the default place to count, which is the name manifest under
    // CAMRES_RUNTIME_DIR.
    const ScopedEnv noSetting("CAMRES_MANIFEST", nullptr);
    const ScopedEnv runtimeDir("CAMRES_RUNTIME_DIR", runtime.c_str());
    const details::Manifest m = details::readManifest();
    EXPECT_FALSE(m.exists);
    // Comparing the whole list also shows that this is the only problem reported.
    EXPECT_EQ(m.problems, std::vector<std::string>{"manifest " + runtime +
                                                   "/manifest is a directory; reading no manifest (every instance "
                                                   "over hwbinder)"});
    // From the inside out, as each directory must be empty before it can be removed.
    rmdir((runtime + "/manifest").c_str());
    rmdir(runtime.c_str());
    rmdir(dir);
}

TEST(SettingsTest, APassthroughPathEntryThatIsNoDirectoryIsLeftOut) {
    char dir[] = "/tmp/camres-impls-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string missing = std::string(dir) + "/gone";
    // The missing entry comes first, so a reader that stopped at the first bad entry would lose
    // the good one behind it.
    const std::string value = missing + ":" + dir;
    const ScopedEnv env("CAMRES_PASSTHROUGH_PATH", value.c_str());
    testing::internal::CaptureStderr();
    const std::vector<std::string> searched = details::passthroughSearchPath();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(searched, std::vector<std::string>{dir});
    // The warning quotes the full setting, then names the dropped entry with its reason and what
    // is left to search.
    EXPECT_THAT(log, HasSubstr("CAMRES_PASSTHROUGH_PATH=\"" + value + "\" is not a list of existing directories: " +
                               missing + " (No such file or directory); using " + dir));

    // With none left, the default path: never an empty search.
    const ScopedEnv none("CAMRES_PASSTHROUGH_PATH", missing.c_str());
    // Only that something is left is checked, not which path it is.
    EXPECT_FALSE(details::passthroughSearchPath().empty());
    rmdir(dir);
}

}  // namespace
