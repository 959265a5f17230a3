/*
 * Checks the Status and Return types of HIDL calls: their values and texts, what they allocate,
 * what an unchecked failure logs or aborts, and the bytes a Status takes in a parcel. One table of
 * statuses, from statusCases, feeds both the accessor test and the parcel round trip. The global
 * operator new is replaced so that one test can count allocations on its own thread, while the
 * logging tests run small bodies under a capture of stderr. The parcel tests build their expected
 * or broken records by hand with Bytes, so the layout is not checked against the writer itself.
 */
#include <hidl/Status.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>

// ThreadSanitizer's runtime defines operator new itself, and two definitions
// do not link: there the allocation count is left out.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CAMRES_RUNTIME_OWNS_NEW 1
#endif
#endif

namespace {

// Allocations of the calling thread while counting is on; the test below
// holds the ok path of Status and Return to none.
thread_local bool countingAllocations = false;
// Per thread, so allocations of other threads do not disturb the count. Its constant initializer
// lets operator new use it even before main begins.
thread_local size_t allocationCount = 0;

}  // namespace

#ifndef CAMRES_RUNTIME_OWNS_NEW
// Out of line, so that the compiler does not pair an inlined free() with the
// `new` of a caller and call it a mismatch.
[[gnu::noinline]] void* operator new(size_t size) {
    if (countingAllocations) ++allocationCount;
    // malloc(0) may return null, which would look like a failure here, while operator new must
    // give a non-null pointer for size zero too; hence at least one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Has to be replaced together with operator new, as memory from malloc must go back through free.
// The array forms are not replaced: by default they call these.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept { std::free(p); }
#endif

namespace {

using android::BAD_VALUE;
using android::DEAD_OBJECT;
using android::OK;
using android::status_t;
using android::UNKNOWN_ERROR;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;

// ============================================================================
// Status values

struct StatusCase {
    const char* name;
    Status status;
    // The table mostly spells the codes as plain numbers, so a renumbered constant shows up. The
    // same number opens the record in a parcel.
    int32_t exception;
    // OK unless the status was made from a failed status_t; a failure given by exception code and
    // message leaves it OK.
    status_t error;
    std::string message;
    std::string description;
};

// The two statuses prepared first have a past that the later call must wipe out: one carries a
// transport error, the other a code and a message. In the texts, a transport error shows its name
// between the quotes and other failures show their message; a code without a name is printed as
// its number.
std::vector<StatusCase> statusCases() {
    Status reset = Status::fromStatusT(DEAD_OBJECT);
    reset.setException(Status::EX_ILLEGAL_STATE, "later");
    Status back = Status::fromExceptionCode(Status::EX_SECURITY, "gone");
    back.setFromStatusT(OK);
    return {
            {"ok", Status::ok(), 0, OK, "", "No error"},
            {"default", Status(), 0, OK, "", "No error"},
            {"null pointer", Status::fromExceptionCode(Status::EX_NULL_POINTER), -4, OK, "",
             "Status(EX_NULL_POINTER): ''"},
            {"with message", Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "bad arg"), -3, OK, "bad arg",
             "Status(EX_ILLEGAL_ARGUMENT): 'bad arg'"},
            {"from OK", Status::fromStatusT(OK), 0, OK, "", "No error"},
            {"from DEAD_OBJECT", Status::fromStatusT(DEAD_OBJECT), -129, DEAD_OBJECT, "",
             "Status(EX_TRANSACTION_FAILED): 'DEAD_OBJECT'"},
            {"from UNKNOWN_ERROR", Status::fromStatusT(UNKNOWN_ERROR), -129, UNKNOWN_ERROR, "",
             "Status(EX_TRANSACTION_FAILED): 'UNKNOWN_ERROR'"},
            {"transaction failed by message",
             Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "Cannot wrap passthrough interface."), -129, OK,
             "Cannot wrap passthrough interface.",
             "Status(EX_TRANSACTION_FAILED): 'Cannot wrap passthrough interface.'"},
            {"unknown exception code", Status::fromExceptionCode(-42, "odd"), -42, OK, "odd", "Status(-42): 'odd'"},
            {"setException clears the error", reset, Status::EX_ILLEGAL_STATE, OK, "later",
             "Status(EX_ILLEGAL_STATE): 'later'"},
            {"setFromStatusT(OK) clears everything", back, 0, OK, "", "No error"},
    };
}

TEST(StatusTest, ConstructorsAccessorsAndDescription) {
    for (const StatusCase& c : statusCases()) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.exception, c.status.exceptionCode());
        EXPECT_EQ(c.error, c.status.transactionError());
        EXPECT_EQ(c.message, c.status.exceptionMessage());
        // Only the exception code decides: the row that failed by message has transactionError OK
        // and is still not ok.
        EXPECT_EQ(c.exception == 0, c.status.isOk());
        EXPECT_EQ(c.description, c.status.description());
        // description, toString and the stream operator must give the same text.
        EXPECT_EQ(c.description, toString(c.status));
        std::ostringstream out;
        out << c.status;
        EXPECT_EQ(c.description, out.str());
    }
}

// A copy carries the message, a move hands it over, and a status without
// one replaces it (the message is held out of line, so these are the cases
// where it could be lost or shared).
TEST(StatusTest, CopiesAndMovesKeepTheMessage) {
    const Status withMessage = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "kept");
    Status copy = withMessage;
    EXPECT_EQ("kept", copy.exceptionMessage());
    // The source is read again after the copy, since a copy that took the message instead of
    // duplicating it would leave this empty.
    EXPECT_EQ("kept", withMessage.exceptionMessage());
    Status moved = std::move(copy);
    EXPECT_EQ("kept", moved.exceptionMessage());
    EXPECT_EQ(Status::EX_ILLEGAL_STATE, moved.exceptionCode());
    Status assigned = Status::fromExceptionCode(Status::EX_SECURITY, "replaced");
    // The target already holds a message, so the assignment has to replace an old one, not just
    // fill an empty place.
    assigned = withMessage;
    EXPECT_EQ("kept", assigned.exceptionMessage());
    // Here the new status has no message, and the old one must not survive behind the new error.
    assigned = Status::fromStatusT(DEAD_OBJECT);
    EXPECT_EQ("", assigned.exceptionMessage());
    EXPECT_EQ(DEAD_OBJECT, assigned.transactionError());
    Status moveAssigned = Status::fromExceptionCode(Status::EX_SECURITY, "old");
    moveAssigned = std::move(moved);
    EXPECT_EQ("kept", moveAssigned.exceptionMessage());
    // If copies shared one message, emptying this one would reach withMessage too, and the
    // assignment from it below would no longer give "kept".
    Status emptied = withMessage;
    emptied.setException(Status::EX_NULL_POINTER, "");
    EXPECT_EQ("", emptied.exceptionMessage());
    EXPECT_EQ("Status(EX_NULL_POINTER): ''", emptied.description());
    // Self-assignment keeps everything.
    assigned = withMessage;
    // The reference names the same object without the compiler warning that a plain
    // self-assignment can draw.
    const Status& alias = assigned;
    assigned = alias;
    EXPECT_EQ("kept", assigned.exceptionMessage());
    Status& sameObject = moveAssigned;
    // A move that dropped its old message before taking the new one would lose the text here, as
    // both are the same.
    moveAssigned = std::move(sameObject);
    EXPECT_EQ("kept", moveAssigned.exceptionMessage());
}

// ============================================================================
// Return<T>

// The ok path of every call: building, copying, moving and destroying an ok
// Status or Return allocates nothing; only a message does.
TEST(ReturnTest, TheOkPathAllocatesNothing) {
#ifdef CAMRES_RUNTIME_OWNS_NEW
    // Ends the test at this point; without the counting operator new the last expectation could
    // not hold.
    GTEST_SKIP() << "the sanitizer's runtime owns operator new";
#endif
    // Reset before counting starts, because the counter keeps its value between uses on a thread.
    // The expectations inside the block are counted as well, so they must not allocate when they
    // pass.
    allocationCount = 0;
    countingAllocations = true;
    {
        Status s = Status::ok();
        Status copy = s;
        Status moved = std::move(copy);
        s = moved;
        // Not ok, yet still without allocation: the cost comes from a message, not from the
        // failure.
        Status noMessage = Status::fromExceptionCode(Status::EX_NULL_POINTER);
        noMessage = Status::fromStatusT(OK);
        Return<int> r(5);
        Return<int> m(std::move(r));
        Return<int> n(0);
        n = std::move(m);
        EXPECT_EQ(5, static_cast<int>(n));
        Return<void> v = Void();
        Return<void> v2(std::move(v));
        EXPECT_TRUE(v2.isOk());
        Return<int> fromStatus(Status::ok());
        EXPECT_TRUE(fromStatus.isOk());
    }
    // Read after the block has closed, so that the destructors of its objects are covered too.
    const size_t okPath = allocationCount;
    { Status failed = Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "why"); }
    // The counter runs on, so the part before is subtracted: with 0 up to here and 1 in total, the
    // message cost 1.
    const size_t withMessage = allocationCount - okPath;
    // Switched off before the results are compared, as the report of a failed expectation
    // allocates.
    countingAllocations = false;
    EXPECT_EQ(0u, okPath);
    EXPECT_EQ(1u, withMessage);
}

TEST(ReturnTest, ValueOfAGoodCall) {
    Return<int> r(5);
    EXPECT_TRUE(r.isOk());
    EXPECT_EQ(5, static_cast<int>(r));
    // The default is ignored when the call succeeded.
    EXPECT_EQ(5, r.withDefault(7));
    EXPECT_TRUE(r.getStatus().isOk());

    Return<std::string> s(std::string("text"));
    EXPECT_EQ("text", static_cast<std::string>(s));
}

TEST(ReturnTest, FailedCallGivesTheDefaultAndItsStatus) {
    Return<int> r(Status::fromStatusT(DEAD_OBJECT));
    // Asked before isOk on purpose of the order: unlike reading the value directly, withDefault
    // may be called on a failure that nobody has checked yet.
    EXPECT_EQ(7, r.withDefault(7));
    EXPECT_FALSE(r.isOk());
    EXPECT_TRUE(r.isDeadObject());
    EXPECT_EQ(DEAD_OBJECT, r.getStatus().transactionError());
    EXPECT_EQ("Status(EX_TRANSACTION_FAILED): 'DEAD_OBJECT'", r.description());

    Return<void> v(Status::fromExceptionCode(Status::EX_NULL_POINTER));
    EXPECT_FALSE(v.isOk());
    EXPECT_FALSE(v.isDeadObject());
    EXPECT_TRUE(Void().isOk());
}

// What a Return writes to stderr while `body` runs (destructions included).
template <typename Body>
std::string stderrOf(Body body) {
    ::testing::internal::CaptureStderr();
    // Objects local to the body are destroyed before this call returns, so what their destructors
    // write is still captured.
    body();
    return ::testing::internal::GetCapturedStderr();
}

// Counts line ends, so a last line without its newline would not be counted.
size_t lineCount(const std::string& text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')); }

// The message holds a newline of its own, and the log must still be a single line that ends in a
// newline. The failure is reported when the Return is destroyed without having been looked at.
TEST(ReturnTest, UncheckedFailureLogsOneLine) {
    const std::string out =
            stderrOf([] { Return<int> r(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "two\nlines")); });
    EXPECT_EQ(1u, lineCount(out)) << out;
    EXPECT_NE(std::string::npos, out.find("EX_ILLEGAL_STATE")) << out;
    EXPECT_EQ('\n', out.back());

    const std::string voidOut = stderrOf([] { Return<void> r(Status::fromStatusT(DEAD_OBJECT)); });
    EXPECT_EQ(1u, lineCount(voidOut)) << voidOut;
    EXPECT_NE(std::string::npos, voidOut.find("DEAD_OBJECT")) << voidOut;
}

// Calling one of these accessors is what marks a failure as checked; the results are thrown away
// to show that nothing more is needed.
TEST(ReturnTest, CheckedOrGoodReturnsAreSilent) {
    struct Case {
        const char* name;
        std::function<void()> body;
    };
    // The lambdas hold this by reference, so it has to outlive the list of cases; each Return gets
    // its own copy.
    const Status failed = Status::fromStatusT(DEAD_OBJECT);
    const std::vector<Case> cases = {
            {"good value", [] { Return<int> r(1); }},
            {"good void", [] { Return<void> r = Void(); }},
            {"isOk",
             [&] {
                 Return<int> r(failed);
                 (void)r.isOk();
             }},
            {"isDeadObject",
             [&] {
                 Return<int> r(failed);
                 (void)r.isDeadObject();
             }},
            {"description",
             [&] {
                 Return<int> r(failed);
                 (void)r.description();
             }},
            {"getStatus",
             [&] {
                 Return<void> r(failed);
                 (void)r.getStatus();
             }},
            {"withDefault",
             [&] {
                 Return<int> r(failed);
                 (void)r.withDefault(0);
             }},
            {"checked then moved",
             [&] {
                 // The mark travels with the move: b holds the failure and is never asked about
                 // it, but stays silent because a was checked.
                 Return<int> a(failed);
                 (void)a.isOk();
                 Return<int> b(std::move(a));
             }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ("", stderrOf(c.body));
    }
}

// The two lines an unchecked failure leaves, to the letter.
TEST(ReturnTest, UncheckedFailureLines) {
    // The newline inside the message is written as a space, which is how the log keeps to one
    // line.
    EXPECT_EQ("Failed HIDL return status not checked: Status(EX_ILLEGAL_STATE): 'two lines'\n",
              stderrOf([] { Return<int> r(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "two\nlines")); }));
    EXPECT_EQ(
            "Failed HIDL return status overwritten without being checked: "
            "Status(EX_TRANSACTION_FAILED): 'DEAD_OBJECT'\n",
            stderrOf([] {
                Return<void> a(Status::fromStatusT(DEAD_OBJECT));
                // The line comes from this assignment, before the failure is lost. Afterwards a
                // holds a good result, so its destructor adds nothing.
                a = Void();
            }));
}

TEST(ReturnTest, MovingHandsOverTheDutyToCheck) {
    // Moved twice, checked never: exactly one line, from the last holder.
    const std::string out = stderrOf([] {
        Return<int> a(Status::fromStatusT(DEAD_OBJECT));
        Return<int> b(std::move(a));
        Return<int> c(0);
        // c held a good value, so replacing it logs nothing; it takes over the failure and reports
        // it at the end of the scope. a and b gave theirs away and stay quiet.
        c = std::move(b);
    });
    EXPECT_EQ(1u, lineCount(out)) << out;

    // Overwriting an unchecked failure drops it: that is its one line.
    const std::string overwritten = stderrOf([] {
        Return<int> a(Status::fromStatusT(DEAD_OBJECT));
        Return<int> b(1);
        // The failure in a is reported here and replaced by the value 1, which can then be read
        // without trouble.
        a = std::move(b);
        EXPECT_EQ(1, static_cast<int>(a));
    });
    EXPECT_EQ(1u, lineCount(overwritten)) << overwritten;
}

using ReturnDeathTest = ::testing::Test;

// GoogleTest runs suites whose names end in DeathTest before the others. Three ways lead to the
// abort: converting to the value, onValueRetrieval and assertOk, the last one on a Return<void> as
// well.
TEST_F(ReturnDeathTest, ReadingTheValueOfAFailedCallIsFatal) {
    // In this style the child process starts the test program afresh and runs up to the fatal
    // statement, instead of going on from a fork of a process that may have threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The block runs in a child process, which must die; the pattern is matched against what it
    // wrote to stderr.
    EXPECT_DEATH(
            {
                Return<int> r(Status::fromExceptionCode(Status::EX_NULL_POINTER));
                int v = r;
                (void)v;
            },
            "EX_NULL_POINTER");
    EXPECT_DEATH(
            {
                Return<int> r(Status::fromStatusT(DEAD_OBJECT));
                r.onValueRetrieval();
            },
            "EX_TRANSACTION_FAILED.*DEAD_OBJECT");
    EXPECT_DEATH(
            {
                Return<void> r(Status::fromExceptionCode(Status::EX_SECURITY, "denied"));
                r.assertOk();
            },
            "EX_SECURITY.*denied");
    // A good status passes both checks.
    Return<int> good(3);
    // Run in the test process itself, so an abort here would end the whole program.
    good.onValueRetrieval();
    good.assertOk();
}

// ============================================================================
// Status records in a parcel

std::vector<uint8_t> bytesOf(const Parcel& p) { return {p.data(), p.data() + p.dataSize()}; }

// Builds the bytes of a record field by field. Each method returns the object, so calls can be
// chained in the order of the fields.
struct Bytes {
    std::vector<uint8_t> data;
    Bytes& i32(int32_t v) {
        // Lowest byte first: -4 is 0xfffffffc and gives fc ff ff ff. The cast to unsigned keeps
        // the shift from dragging the sign along.
        for (int i = 0; i < 4; ++i) data.push_back(static_cast<uint8_t>(uint32_t(v) >> (8 * i)));
        return *this;
    }
    Bytes& str(const std::string& s) {
        // The length counts the characters only, without the terminator or the padding.
        i32(static_cast<int32_t>(s.size()));
        data.insert(data.end(), s.begin(), s.end());
        // Runs at least once, so there is a terminator even when the text ends on a multiple of
        // four: "" becomes a length of 0 and four zero bytes, "np" a length of 2, the two letters
        // and two zeros. The padding relies on data starting at a multiple of four, which both
        // methods keep.
        do {
            data.push_back(0);
        } while (data.size() % 4 != 0);
        return *this;
    }
};

TEST(StatusParcelTest, RecordLayout) {
    struct Case {
        const char* name;
        Status status;
        std::vector<uint8_t> bytes;
    };
    // An ok status is a single zero, and a message set on it is not written. A failure is its
    // code, then its message, then its transport error, with the last two present even when empty
    // or OK.
    const std::vector<Case> cases = {
            {"ok", Status::ok(), Bytes().i32(0).data},
            {"ok with a stray message", Status::fromExceptionCode(Status::EX_NONE, "x"), Bytes().i32(0).data},
            {"exception", Status::fromExceptionCode(Status::EX_NULL_POINTER, "np"),
             Bytes().i32(-4).str("np").i32(0).data},
            {"transport", Status::fromStatusT(DEAD_OBJECT), Bytes().i32(-129).str("").i32(DEAD_OBJECT).data},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Parcel p;
        ASSERT_EQ(OK, writeToParcel(c.status, &p));
        EXPECT_EQ(c.bytes, bytesOf(p));
    }
}

TEST(StatusParcelTest, RoundTripKeepsEveryField) {
    for (const StatusCase& c : statusCases()) {
        SCOPED_TRACE(c.name);
        Parcel p;
        ASSERT_EQ(OK, writeToParcel(c.status, &p));
        ASSERT_EQ(OK, p.writeInt32(0x5a5a));  // what follows the record stays readable
        // Back to the start, as the writes moved the position to the end.
        p.setDataPosition(0);
        // Starts out with a different code and message, so a field that the reader forgets to set
        // would show.
        Status got = Status::fromExceptionCode(Status::EX_SECURITY, "sentinel");
        ASSERT_EQ(OK, readFromParcel(&got, p));
        EXPECT_EQ(c.status.exceptionCode(), got.exceptionCode());
        EXPECT_EQ(c.status.transactionError(), got.transactionError());
        // A message on an ok status would not come back, because its record holds only the code.
        EXPECT_EQ(c.status.isOk() ? "" : c.status.exceptionMessage(), got.exceptionMessage());
        int32_t next = 0;
        ASSERT_EQ(OK, p.readInt32(&next));
        // The reader must stop exactly at the end of its record; one word too few or too many
        // would give another value here.
        EXPECT_EQ(0x5a5a, next);
    }
}

// A reader that fails must change nothing: the status keeps its old code and message, and the
// position stays where reading began. So nothing may be stored in the status before the whole
// record has been accepted.
void expectRejected(const std::vector<uint8_t>& bytes, status_t expected) {
    Parcel p;
    ASSERT_EQ(OK, p.setIpcData(bytes, {}, {}));
    Status got = Status::fromExceptionCode(Status::EX_SECURITY, "sentinel");
    EXPECT_EQ(expected, readFromParcel(&got, p));
    EXPECT_EQ(Status::EX_SECURITY, got.exceptionCode());
    EXPECT_EQ("sentinel", got.exceptionMessage());
    EXPECT_EQ(0u, p.dataPosition());
}

TEST(StatusParcelTest, MalformedRecordsLeaveTheStatusAlone) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        status_t expected;
    };
    // Beyond records that end early, three break a rule between fields. The unterminated text
    // claims 3 characters, but its fourth byte is 0x41 where the zero belongs. A transport error
    // may stand only under code -129, and there it excludes a message; -129 with a message and
    // error OK is valid, as the round trip shows.
    const std::vector<Case> cases = {
            {"empty", {}, BAD_VALUE},
            {"message missing", Bytes().i32(-4).data, BAD_VALUE},
            {"error missing", Bytes().i32(-4).str("m").data, BAD_VALUE},
            {"message not terminated", Bytes().i32(-4).i32(3).i32(0x41414141).i32(0).data, BAD_VALUE},
            {"error on a non-transport exception", Bytes().i32(-4).str("").i32(DEAD_OBJECT).data, BAD_VALUE},
            {"transport error with a message", Bytes().i32(-129).str("why").i32(DEAD_OBJECT).data, BAD_VALUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectRejected(c.bytes, c.expected);
    }
}

TEST(StatusParcelTest, EveryTruncationOfARecordFails) {
    Parcel full;
    ASSERT_EQ(OK, writeToParcel(Status::fromExceptionCode(Status::EX_ILLEGAL_STATE, "state"), &full));
    const std::vector<uint8_t> bytes = bytesOf(full);
    // The record has 20 bytes: 4 for the code, 12 for the message (length, five letters,
    // terminator and padding) and 4 for the error. Every shorter length from 0 to 19 is tried,
    // including cuts in the middle of a field.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        Parcel p;
        ASSERT_EQ(OK, p.setIpcData({bytes.begin(), bytes.begin() + cut}, {}, {}));
        Status got = Status::fromExceptionCode(Status::EX_SECURITY, "sentinel");
        EXPECT_EQ(BAD_VALUE, readFromParcel(&got, p));
        // Matters most for the late cuts, where code and message could already be read but the
        // error is incomplete.
        EXPECT_EQ("sentinel", got.exceptionMessage());
        EXPECT_EQ(0u, p.dataPosition());
    }
}

TEST(StatusParcelTest, AFullParcelTakesNoHalfRecord) {
    Parcel p;
    // The record tried below takes 4 bytes for the code, 8 for the message "m" and 4 for the
    // error, 16 in all.
    const std::vector<uint8_t> filler(Parcel::kMaxDataSize - 12, 0);
    ASSERT_EQ(OK, p.writeBuffer(filler.data(), filler.size()));
    const size_t size = p.dataSize();
    // 8 bytes of room left; the record needs 16, its first int alone would fit.
    EXPECT_NE(OK, writeToParcel(Status::fromExceptionCode(Status::EX_NULL_POINTER, "m"), &p));
    // The failed write has to take back what it already wrote, or a later reader would find a code
    // with nothing behind it.
    EXPECT_EQ(size, p.dataSize());
    // A null parcel is answered with an error, even for an ok status.
    EXPECT_EQ(BAD_VALUE, writeToParcel(Status::ok(), nullptr));
}

}  // namespace
