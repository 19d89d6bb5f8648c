#pragma once

#include "foundation/IPPTCodeNames.h"
#include "foundation/Logging.h"
#include "queue/engine/QCommand.h"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>
#include <variant>

namespace libkavro {

// One shared empty value per type, handed out by accessors that have no data to give.
template <typename T>
struct make_nullable {
    static const std::optional<T> nullValue;
};
template <typename T>
const std::optional<T> make_nullable<T>::nullValue{};

// Implemented by results that can carry the data of a succeeded command.
template <typename S>
class QCommandResultWithSucceededData {
public:
    virtual ~QCommandResultWithSucceededData() = default;
    virtual const std::optional<S>& getSucceededData() const& = 0;
    // Hands the data over; throws when there is none.
    virtual S moveSucceededData() && = 0;
};

// Why a PTP transaction failed: the camera's response code when it answered (a refusal), or the exception
// that ended the transaction (a communication failure).
struct IPPTOperationFailedData {
    // No code, and a LibkavroException "Unknown error in ippt operation" with OPERATION_FAILED.
    IPPTOperationFailedData();
    explicit IPPTOperationFailedData(IPPTResponseCode code) : responseCode(code) {}
    explicit IPPTOperationFailedData(std::exception_ptr exception) : exception(std::move(exception)) {}

    std::optional<IPPTResponseCode> responseCode;
    std::exception_ptr exception;
};

namespace detail {
void logOperationResultFatal(const char* message);
} // namespace detail

// The result of a PTP transaction: its id and status, and either the data-in bytes (SUCCESS) or the failure
// data (FAILED); CANCELLED and OBSOLETE results hold neither. A value type: copies are whole.
template <typename S, typename F>
class QOperationResult : public QCommandResult,
                         public QCommandResultWithSucceededData<S>,
                         public QCommandResultWithFailedData<F> {
public:
    QOperationResult(uint64_t id, Status status) : QCommandResult(id, status) {}

    static QOperationResult succeeded(uint64_t id, S data) {
        QOperationResult result(id, Status::SUCCESS);
        result._data.template emplace<1>(std::move(data));
        return result;
    }
    static QOperationResult failed(uint64_t id, F failedData) {
        QOperationResult result(id, Status::FAILED);
        result.failure = failedData.exception;
        result._data.template emplace<2>(std::move(failedData));
        return result;
    }
    // A FAILED result whose failure data is built from the exception.
    static QOperationResult makeFailedResult(uint64_t id, std::exception_ptr exception) {
        return failed(id, F(std::move(exception)));
    }

    // The data of a SUCCESS result; the shared empty value otherwise (logged at FATAL for a SUCCESS result
    // without data).
    const std::optional<S>& getSucceededData() const& override {
        if (status != Status::SUCCESS) return make_nullable<S>::nullValue;
        if (const auto* held = std::get_if<1>(&_data)) return *held;
        detail::logOperationResultFatal("The operation succeeded but has no data");
        return make_nullable<S>::nullValue;
    }

    // The data of a SUCCESS result, for reading in place; null otherwise.
    const S* dataIfSucceeded() const {
        const auto& data = getSucceededData();
        return data ? &*data : nullptr;
    }

    S moveSucceededData() && override {
        auto* held = std::get_if<1>(&_data);
        if (status == Status::SUCCESS && !held)
            detail::logOperationResultFatal("The operation succeeded but has no data");
        if (status != Status::SUCCESS || !held || !*held)
            throw std::runtime_error("Must not move empty succeeded data");
        return std::move(**held);
    }

    const std::optional<F>& getFailedData() const& override {
        if (status != Status::FAILED) return make_nullable<F>::nullValue;
        if (const auto* held = std::get_if<2>(&_data)) return *held;
        detail::logOperationResultFatal("The operation failed but has no data");
        return make_nullable<F>::nullValue;
    }

    F moveFailedData() && override {
        auto* held = std::get_if<2>(&_data);
        if (status == Status::FAILED && !held) detail::logOperationResultFatal("The operation failed but has no data");
        if (status != Status::FAILED || !held || !*held) throw std::runtime_error("Must not move empty failed data");
        return std::move(**held);
    }

private:
    // Nothing (CANCELLED, OBSOLETE), the succeeded data, or the failed data.
    std::variant<std::monostate, std::optional<S>, std::optional<F>> _data;
};

} // namespace libkavro
