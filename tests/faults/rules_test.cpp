// Fault rules as written: what the grammar takes, how a rule reads back,
// where a bad rule is refused, and the method names rules may use.
#include <unistd.h>

#include <string>
#include <vector>

#include <camres/hidl/CameraResourceMethods.h>
#include <gtest/gtest.h>
#include <hidl/Faults.h>
#include <hidl/MethodNames.h>
#include <hidl/ProcessControl.h>
#include <nlohmann/json.hpp>

namespace {

using ::android::BAD_VALUE;
using ::android::NAME_NOT_FOUND;
using ::android::OK;
using ::android::status_t;
namespace details = ::android::hardware::details;

// Drives fault rules inside the test process itself and checks what the rule parser, the control
// command and the method-name lookup answer. Rules go in either straight through
// details::addFaultRules or as words of the "fault" command, which ask() sends through
// controlProcess; listed() builds on ask() to read the installed rules back as JSON. Both ways
// reach the same process-wide rule list, so FaultRulesTest empties it after each test. The
// method-name test at the end installs no rules and needs no fixture.
struct Answer {
    status_t status;
    std::string text;
};

Answer ask(const std::vector<std::string>& words, bool json = false) {
    Answer a;
    // The pid is the test's own, so the command acts on the same rules that addFaultRules installs
    // directly.
    a.status = details::controlProcess(getpid(), "fault", words, json, &a.text);
    return a;
}

// EXPECT_EQ is used because gtest's fatal assertions can't be used in a function that returns a
// value. After a bad status the text is still parsed, and parse() throws if it isn't JSON.
nlohmann::json listed() {
    const Answer a = ask({"list"}, true);
    EXPECT_EQ(a.status, OK) << a.text;
    return nlohmann::json::parse(a.text);
}

class FaultRulesTest : public ::testing::Test {
  protected:
    // A failed ASSERT leaves the test body at once, before its own clearing, so the leftover rules
    // have to be removed here or they would show up in the next test's list.
    void TearDown() override { details::clearFaultRules(); }
};

// Adds each rule twice, first as typed and then in its read-back form, and expects both to be
// listed identically. That makes the read-back form a fixed point: feeding a listed rule back in
// gives the same rule.
TEST_F(FaultRulesTest, RulesReadBackInOneOrderAndParseAgainAsThemselves) {
    struct Case {
        std::string text;
        // The normal form: side first, filled in as server when absent, then what the rule
        // matches, its action, and last its limits such as after= and count=.
        std::string reads;
    };
    // Values are normalised too. 0x10 reads 16, -110 reads TIMED_OUT, while -4242 has no name and
    // stays a number. A delay takes the largest unit that keeps it whole: 2000000us becomes 2s,
    // but 1500ms stays. percent=100 is dropped, as it changes nothing.
    const Case cases[] = {
            {"method=getDceService,side=server,status:DEAD_OBJECT,count=1",
             "side=server,method=getDceService,status:DEAD_OBJECT,count=1"},
            {" count=2 , code=0x10 ,status:-110, after=3", "side=server,code=16,status:TIMED_OUT,after=3,count=2"},
            {"status:-4242", "side=server,status:-4242"},
            {"side=client,interface=IHwCameraResourceService,delay:1500ms",
             "side=client,interface=IHwCameraResourceService,delay:1500ms"},
            {"delay:2000000us,interface=camres.test@1.0::ITestService",
             "side=server,interface=camres.test@1.0::ITestService,delay:2s"},
            {"delay:10us", "side=server,delay:10us"},
            {"delay:7ns,phase=end", "side=server,phase=end,delay:7ns"},
            {"instance=default,code=16,drop", "side=server,instance=default,code=16,drop"},
            {"hang,instance=vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService/default",
             "side=server,instance=vendor.tavro.hardware.camera.camResource@1.6::IHwCameraResourceService/"
             "default,hang"},
            {"die,caller=123", "side=server,caller=123,die"},
            {"percent=25,seed=7,status:UNKNOWN_ERROR", "side=server,status:UNKNOWN_ERROR,percent=25,seed=7"},
            {"method=ping,percent=100,status:NO_MEMORY", "side=server,method=ping,status:NO_MEMORY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<uint32_t> ids;
        std::string error;
        ASSERT_EQ(details::addFaultRules(c.text, &ids, &error), OK) << error;
        ASSERT_EQ(ids.size(), 1u);
        ASSERT_EQ(details::addFaultRules(c.reads, &ids, &error), OK) << error;
        // The new id is appended to ids, not written over the first, so the vector now holds both
        // in the order they were added.
        ASSERT_EQ(ids.size(), 2u);
        const nlohmann::json rules = listed()["rules"];
        // Two equal rules stay two entries; duplicates are not merged.
        ASSERT_EQ(rules.size(), 2u);
        EXPECT_EQ(rules[0]["id"], ids[0]);
        EXPECT_EQ(rules[0]["rule"], c.reads);
        EXPECT_EQ(rules[1]["rule"], c.reads);
        // Returns how many rules it removed. The next case counts on starting from an empty list,
        // since it expects exactly two rules again.
        EXPECT_EQ(details::clearFaultRules(), 2u);
    }
}

TEST_F(FaultRulesTest, BadRulesAreRefusedWhereTheyGoWrongAndNothingOfTheirListIsInstalled) {
    struct Case {
        std::string text;  // the bad rule, second in its list
        // Counted from 1 within the bad rule alone, after its leading spaces are trimmed. In
        // "code=1,drop,hang" the second action starts at 13.
        size_t column;
        // The item blamed, which is not always the later one of a conflict:
        // "code=1,method=ping,hang" points at code=1. It is empty for "hang,,code=1", where
        // nothing stands between the commas.
        std::string item;
        std::string expected;  // a piece of what the message says was expected
    };
    const Case cases[] = {
            {"code=1,status:DEAD", 8, "status:DEAD", "as utils/Errors.h spells it"},
            {"code=1,status:OK", 8, "status:OK", "a negative number"},
            {"code=1,status:5", 8, "status:5", "a negative number"},
            {"code=1,delay:5parsecs", 8, "delay:5parsecs", "ns, us, ms or s"},
            {"delay:0ms", 1, "delay:0ms", "above 0"},
            {"delay:2h", 1, "delay:2h", "at most 1 hour"},
            {"delay:3601s", 1, "delay:3601s", "at most 1 hour"},
            {"code=1", 1, "code=1", "an action"},
            {"code=1,drop,hang", 13, "hang", "one action (column 8 has drop)"},
            {"code=1,code=2,hang", 8, "code=2", "each key once"},
            {"colour=red,hang", 1, "colour=red", "one of side=, phase="},
            {"hang,,code=1", 6, "", "an item between the commas"},
            {"side=both,hang", 1, "side=both", "side=server or side=client"},
            {"phase=middle,hang", 1, "phase=middle", "phase=start or phase=end"},
            {"code=-1,hang", 1, "code=-1", "code=N"},
            {"code=1,method=ping,hang", 1, "code=1", "method= or code=, not both"},
            {"method=noSuchMethod,hang", 1, "method=noSuchMethod", "a method this process knows by name"},
            {"interface=IBase,method=getDceService,hang", 17, "method=getDceService", "of IBase"},
            {"interface=not a name,hang", 1, "interface=not a name", "interface=PACKAGE@VERSION::INTERFACE"},
            {"interface=pkg@1::IFoo,hang", 1, "interface=pkg@1::IFoo", "interface=PACKAGE@VERSION::INTERFACE"},
            {"instance=x@1.0::I/,hang", 1, "instance=x@1.0::I/", "instance=NAME"},
            {"side=client,die", 13, "die", "needs side=server"},
            {"side=client,code=3,drop", 20, "drop", "needs side=server"},
            {"side=client,instance=default,hang", 13, "instance=default", "no instance= with side=client"},
            {"phase=end,drop", 11, "drop", "drop with phase=start"},
            {"caller=0,hang", 1, "caller=0", "above 0"},
            {"count=0,hang", 1, "count=0", "1 or more"},
            {"after=x,hang", 1, "after=x", "0 or more"},
            {"percent=0,hang", 1, "percent=0", "from 1 to 100"},
            {"percent=101,hang", 1, "percent=101", "from 1 to 100"},
            {"seed=3,hang", 1, "seed=3", "only with percent="},
            {"  hang , code=1 , status:x", 17, "status:x", "status:NAME"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        for (bool json : {false, true}) {
            // The first rule is valid on purpose. The bad one is therefore number 2 in the
            // message, and an empty list afterwards shows that the good rule was held back with
            // it.
            const Answer a = ask({"add", "code=9,status:BAD_VALUE", c.text}, json);
            EXPECT_EQ(a.status, BAD_VALUE);
            std::string message = a.text;
            if (json) message = nlohmann::json::parse(a.text)["error"].get<std::string>();
            // The message quotes the rule without its leading spaces. substr(2) fits the one case
            // that has them, with exactly two; a case with another number of spaces needs this
            // expression changed. There, "hang , code=1 , status:x" puts status:x at column 17,
            // not 19.
            const std::string where = "fault rule 2 \"" +
                                      std::string(c.text.find_first_not_of(' ') == 0 ? c.text : c.text.substr(2)) +
                                      "\" refused at column " + std::to_string(c.column) + " (\"" + c.item + "\")";
            EXPECT_NE(message.find(where), std::string::npos) << message;
            EXPECT_NE(message.find("expected "), std::string::npos) << message;
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        }
        // Checked after both the plain and the JSON attempt, so neither may leave a rule behind.
        EXPECT_TRUE(listed()["rules"].empty());
    }
}

TEST_F(FaultRulesTest, ControlWordsAreCheckedAndClearSaysWhatItRemoved) {
    std::vector<uint32_t> ids;
    std::string error;
    // One string can carry several rules separated by semicolons; each gets its own id, rising in
    // list order.
    ASSERT_EQ(details::addFaultRules("code=1,hang;code=2,hang;code=3,hang", &ids, &error), OK) << error;
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_LT(ids[0], ids[1]);
    EXPECT_LT(ids[1], ids[2]);

    struct Case {
        std::vector<std::string> words;
        status_t status;
        std::string answer;  // a piece of it
    };
    // The rows run in order against the three rules above, and the last ones depend on it. ids[1]
    // is cleared, then is no longer found, then clearing ids[0] and ids[1] together removes ids[0]
    // before failing on ids[1]. Unlike add, clear keeps what it did before the failure and names
    // it in the answer.
    const Case cases[] = {
            {{}, BAD_VALUE, "usage: fault add"},
            {{"frob"}, BAD_VALUE, "usage: fault add"},
            {{"list", "extra"}, BAD_VALUE, "usage: fault add"},
            {{"add"}, BAD_VALUE, "no fault rule given"},
            {{"add", " ; "}, BAD_VALUE, "no fault rule given"},
            {{"clear", "one"}, BAD_VALUE, "not \"one\""},
            {{"clear", std::to_string(ids[0]), "--all"}, BAD_VALUE, "not both"},
            {{"clear", std::to_string(ids[1])}, OK, "cleared fault rules " + std::to_string(ids[1])},
            {{"clear", std::to_string(ids[1])}, NAME_NOT_FOUND, "no fault rule " + std::to_string(ids[1])},
            {{"clear", std::to_string(ids[0]), std::to_string(ids[1])},
             NAME_NOT_FOUND,
             "(cleared before it: " + std::to_string(ids[0]) + ")"},
    };
    for (const Case& c : cases) {
        const Answer a = ask(c.words);
        EXPECT_EQ(a.status, c.status) << a.text;
        EXPECT_NE(a.text.find(c.answer), std::string::npos) << a.text;
    }
    const nlohmann::json rules = listed()["rules"];
    // Just the third rule is left: the refused commands removed nothing, and the clear rows took
    // the first two.
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0]["id"], ids[2]);

    const Answer cleared = ask({"clear", "--all"}, true);
    EXPECT_EQ(cleared.status, OK);
    EXPECT_EQ(nlohmann::json::parse(cleared.text)["cleared"], nlohmann::json::array({ids[2]}));
    // The list is empty from here on, which both plain-text answers report in words of their own.
    EXPECT_EQ(ask({"list"}).text, "no fault rules\n");
    EXPECT_EQ(ask({"clear"}).text, "no fault rules to clear\n");
}

// The names rules use for the camera-resource service are the codes its
// definitions give, in every version that has the method.
TEST(FaultMethodNamesTest, CameraResourceMethodsAreNamedByTheirCodes) {
    struct Row {
        std::string version;
        uint32_t code;
        std::string name;
    };
    std::vector<Row> rows;
// Turns each entry of the method list into a Row. The # operator stores the version and method
// tokens as text, such as "V1_3", and the trailing ... takes whatever further arguments an entry
// has.
#define CAMRES_ROW(version, code, method, ...) rows.push_back(Row{#version, code, #method});
    CAMRES_METHODS_V1_5(CAMRES_ROW)
#undef CAMRES_ROW
    ASSERT_FALSE(rows.empty());
    const std::string package = "vendor.tavro.hardware.camera.camResource@";
    for (const Row& row : rows) {
        // V1_3 -> 1.3: the version that introduced it, and one after it.
        const std::string introduced = row.version.substr(1, 1) + "." + row.version.substr(3);
        for (const std::string& version : {introduced, std::string("1.6")}) {
            const std::string descriptor = package + version + "::IHwCameraResourceService";
            EXPECT_EQ(details::methodName(descriptor, row.code), row.name) << descriptor << " " << row.code;
        }
    }
    EXPECT_EQ(details::methodName("android.hidl.base@1.0::IBase", 0x0f504e47), "ping");
    // The base interface's methods by their codes, in any interface.
    EXPECT_EQ(details::methodName(package + "1.2::IHwCameraResourceService", 0x0f504e47), "ping");
    // The base interface's codes resolve under a descriptor whose own code 1 has no name, as the
    // check on the same interface below shows.
    EXPECT_EQ(details::methodName("camres.test@1.0::ITestService", 0x0f43484e), "interfaceChain");
    // Code 1 is looked up per interface: it is "get" here, but an empty string for the two
    // descriptors that follow. An unknown code yields no name instead of one borrowed from another
    // interface.
    EXPECT_EQ(details::methodName("android.hidl.manager@1.0::IServiceManager", 1), "get");
    EXPECT_EQ(details::methodName("camres.test@1.0::ITestService", 1), "");
    EXPECT_EQ(details::methodName("android.hidl.base@1.0::IBase", 1), "");
}

}  // namespace
