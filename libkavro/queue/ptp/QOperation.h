#pragma once

#include "queue/engine/QCommand.h"
#include "queue/ptp/IPPTOperationConnection.h"
#include "queue/ptp/ProtocolRecording.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace libkavro {

// A command whose single step does all its work: the step checks for obsolete and cancelled, runs
// `_execute` and finishes with its result, so the first step always returns a result.
//
// An exception thrown by `_execute` still leaves the step, as the task engine expects, but first finishes the
// command FAILED with that exception, so that its completion callbacks are answered exactly once.
template <typename R>
class TypedQOperation : public TypedQCommand<R> {
public:
    using TypedQCommand<R>::TypedQCommand;

    std::shared_ptr<QCommandResult> executeStep() override {
        if (auto done = this->prepareExecution(QCommand::CheckObsolete | QCommand::CheckCancelled)) return done;
        std::optional<R> result;
        try {
            result.emplace(_execute());
        } catch (...) {
            const auto error = std::current_exception();
            this->finish(R::makeFailedResult(this->id, error));
            std::rethrow_exception(error);
        }
        return this->finish(std::move(*result));
    }

    std::shared_ptr<QCommandResult> finishCancelled() override {
        return this->finish(R(this->id, QCommandResult::Status::CANCELLED));
    }
    std::shared_ptr<QCommandResult> finishObsolete() override {
        return this->finish(R(this->id, QCommandResult::Status::OBSOLETE));
    }

protected:
    virtual R _execute() = 0;
};

// An operation on a camera connection. The connection is held weakly and locked on every use, so an operation
// that outlives its connection fails instead of keeping it alive.
template <typename R>
class GenericQOperation : public TypedQOperation<R> {
public:
    GenericQOperation(const std::shared_ptr<IPPTOperationConnection>& connection, uint64_t id)
        : TypedQOperation<R>(id), connection(connection) {}

    // Milliseconds from the start of the step to the end of the transaction; empty until settled.
    std::optional<int64_t> getDurationMs() const { return durationMs; }

    // Protocol recording: the path of this operation's next recording file (advances the connection's count
    // for `name` and `argumentText`), and a new file opened there. Both empty when `baseFolder` is empty or
    // the connection is gone.
    virtual std::optional<std::string> getFilePath(const std::optional<std::string>& baseFolder,
                                                   const std::string& name, const std::string& argumentText) {
        return ProtocolRecording::nextFilePath(connection, baseFolder, name, argumentText);
    }
    virtual std::shared_ptr<std::ofstream> openFileWriter(const std::optional<std::string>& baseFolder,
                                                          const std::string& name, const std::string& argumentText) {
        if (!baseFolder || baseFolder->empty()) return nullptr;
        return ProtocolRecording::openNewFile(*baseFolder, [&] { return getFilePath(baseFolder, name, argumentText); });
    }

protected:
    std::weak_ptr<IPPTOperationConnection> connection;
    std::chrono::steady_clock::time_point startTime{};
    std::optional<int64_t> durationMs;
};

} // namespace libkavro
