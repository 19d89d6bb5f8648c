/*
 * Checks how a queued task's outcome becomes one ResultCode, how exception pointers become
 * Results, and how numbers and priorities become text. A small command result with failure data
 * plays the failing operation; it is wrapped in a task result and passed to the helper, and both
 * the returned code and the captured log lines are compared. The tests share no state.
 */
#include "queue/engine/TaskResultHelpers.h"
#include "queue/engine/QueueServiceImpl.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

using namespace libkavro;
using kavro_test::LogLine;
using Status = QCommandResult::Status;

namespace {

// Failure data of an operation: the camera's answer, or the exception that ended it.
struct OperationFailure {
    // Set when the camera answered, empty when an exception ended the operation; the cases below
    // fill one of the two members.
    std::optional<uint16_t> responseCode;
    std::exception_ptr exception;
};

// The second base is what lets the helper find failure data: a plain QCommandResult with status
// FAILED is logged as an unexpected type instead.
class OperationResult : public QCommandResult, public QCommandResultWithFailedData<OperationFailure> {
public:
    OperationResult(Status status, std::optional<OperationFailure> failure)
        : QCommandResult(1, status), failure(failure) {}
    const std::optional<OperationFailure>& getFailedData() const& override { return failure; }
    // Precondition: failure holds a value, because the optional is dereferenced without a check.
    OperationFailure moveFailedData() && override { return *failure; }

private:
    std::optional<OperationFailure> failure;
};

// Leaves the second member null, so the code must come from the command; makeFailedResult covers
// tasks ended by an exception.
QTaskResult failedBy(std::shared_ptr<QCommandResult> command) {
    return QTaskResult(2, Status::FAILED, std::optional<QTaskFailedData>(QTaskFailedData{std::move(command), nullptr}));
}

template <typename E>
std::exception_ptr exception(E e) {
    return std::make_exception_ptr(e);
}

TEST(TaskResultHelpersTest, taskResultGivesOneResultCode) {
    struct Case {
        const char* name;
        QTaskResult result;
        ResultCode code;
        std::vector<LogLine> log;
    };
    const LogLine noInformation{LogLevel::FATAL, "libkavro", "QTask fail data contains no information"};
    // An obsolete task counts as a success. An exception kept inside the operation gives its own
    // code without a log line, while one that ended the task is also logged at ERROR. The last two
    // cases hold no usable failure data, so they fall back to UNKNOWN_ERROR with two FATAL lines,
    // the specific one first.
    const Case cases[] = {
        {"success", QTaskResult(2, Status::SUCCESS), ResultCode::SUCCESS, {}},
        {"obsolete", QTaskResult(2, Status::OBSOLETE), ResultCode::SUCCESS, {}},
        {"cancelled",
         QTaskResult(2, Status::CANCELLED, std::shared_ptr<QCommandResult>()),
         ResultCode::OPERATION_FAILED,
         {}},
        {"refused by the camera",
         failedBy(std::make_shared<OperationResult>(Status::FAILED, OperationFailure{0x2019, nullptr})),
         ResultCode::OPERATION_FAILED,
         {}},
        {"operation threw",
         failedBy(std::make_shared<OperationResult>(
             Status::FAILED,
             OperationFailure{std::nullopt, exception(LibkavroException("rd", ResultCode::READ_ERROR))})),
         ResultCode::READ_ERROR,
         {}},
        {"task ended by a library exception",
         QTaskResult::makeFailedResult(2, exception(LibkavroException("late", ResultCode::TIME_OUT))),
         ResultCode::TIME_OUT,
         {{LogLevel::ERROR, "libkavro", "QTask failed with exception: late"}}},
        {"task ended by another exception",
         QTaskResult::makeFailedResult(2, exception(std::logic_error("bug"))),
         ResultCode::UNKNOWN_ERROR,
         {{LogLevel::ERROR, "libkavro", "QTask failed with exception: bug"}}},
        {"failing command is no operation",
         failedBy(std::make_shared<QCommandResult>(3, Status::FAILED)),
         ResultCode::UNKNOWN_ERROR,
         {{LogLevel::FATAL, "libkavro", "QCommandResult is of unexpected type"}, noInformation}},
        {"failing operation did not fail",
         failedBy(std::make_shared<OperationResult>(Status::SUCCESS, std::nullopt)),
         ResultCode::UNKNOWN_ERROR,
         {{LogLevel::FATAL, "libkavro", "QTaskResult failing operation has not actually failed"}, noInformation}},
    };
    for (const auto& c : cases) {
        // A new capture per case keeps one case's lines out of the next; an empty expected list
        // demands silence.
        kavro_test::ScopedLogCapture log;
        EXPECT_EQ(taskResultToResultCode<OperationFailure>(c.result), c.code) << c.name;
        EXPECT_EQ(log.takeLines(), c.log) << c.name;
    }
}

TEST(TaskResultHelpersTest, exceptionsBecomeResults) {
    EXPECT_EQ(resultFromException(exception(LibkavroException("gone", ResultCode::DOES_NOT_EXIST))),
              LibkavroException("gone", ResultCode::DOES_NOT_EXIST).getResult());
    EXPECT_EQ(resultFromException(exception(std::runtime_error("disk"))),
              Result(ResultCode::UNKNOWN_ERROR, std::nullopt, "disk"));
    // An int has no what(), so a fixed text takes the place of the message.
    EXPECT_EQ(resultFromException(exception(42)), Result(ResultCode::UNKNOWN_ERROR, std::nullopt, "unknown exception"));
}

TEST(TaskResultHelpersTest, textsOfNumbersAndPriorities) {
    EXPECT_EQ(type_to_string<int>(-42), "-42");
    EXPECT_EQ(type_to_string<int>(0), "0");
    EXPECT_EQ(type_to_string<int>(1234567), "1234567");
    // The last entry is a number without a display name, which must give an empty text.
    const std::pair<Priority, const char*> names[] = {
        {Priority::REAL_TIME, "RealTime"},    {Priority::HIGH, "High"},
        {Priority::NORMAL, "Normal"},         {Priority::LOW, "Low"},
        {Priority::BACKGROUND, "Background"}, {static_cast<Priority>(5), ""}};
    for (const auto& [priority, name] : names) {
        EXPECT_EQ(priorityDisplayName(priority), name);
    }
}

} // namespace
