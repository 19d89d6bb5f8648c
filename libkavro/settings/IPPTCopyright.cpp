// The camera's copyright texts (CopyrightInfo 0x501F, Artist 0x501E), read and written as coroutines on the
// connection's task queue.
#include "settings/IPPTCopyright.h"

#include "connection/IPPTConnectionServiceImpl.h"
#include "foundation/IPPTString.h"
#include "foundation/Logging.h"
#include "queue/engine/TaskResultHelpers.h"
#include "queue/ptp/IPPTQOperationBuilder.h"
#include "settings/SettingAnswers.h"

#include <stdexcept>

namespace libkavro {

using setting_answers::failedResult;
using setting_answers::logLine;

namespace {

constexpr uint32_t CopyrightNameProperty = codeValue(IPPTPropCode::CopyrightInfo);
constexpr uint32_t ArtistProperty = codeValue(IPPTPropCode::Artist);
// The limit is compared with std::string::size(), so it counts UTF-8 bytes: 20 ASCII letters fit,
// while eleven two-byte letters make 22 bytes and are refused.
constexpr size_t MaxCopyrightBytes = 20;

// The text of a read's PTP string, or why there is none: OPERATION_FAILED for a failed read, no data, or units that
// are no UTF-16; READ_ERROR for a dataset shorter than its count (a cut text is no text).
struct ReadText {
    // While this holds a text, failure keeps its default and means nothing; check the text first.
    std::optional<std::string> text;
    ResultCode failure = ResultCode::OPERATION_FAILED;
};

ReadText textOf(const IPPTOperationResult& result) {
    if (result.status != QCommandResult::Status::SUCCESS || !result.getSucceededData()) {
        return {};
    }
    const auto& data = *result.getSucceededData();
    // An answer without bytes counts as a failed read, not as an empty text, since even the
    // string's count is absent.
    if (data.empty()) {
        return {};
    }
    try {
        const uint8_t* cursor = data.data();
        return {parseIPPTString(cursor, data.data() + data.size())};
    } catch (const LibkavroException&) {
        return {std::nullopt, ResultCode::READ_ERROR};
    } catch (const std::range_error&) {
        return {};
    }
}

// Whether `text` can go to the camera whole as a PTP string: valid UTF-8 without a zero character.
bool isPtpString(const std::string& text) {
    try {
        // The conversion runs for its exceptions alone: its bytes are dropped, and writeText
        // converts the text again for the payload.
        stringToPTPString(text);
        return true;
    } catch (const LibkavroException&) {
        return false;
    } catch (const std::range_error&) {
        return false;
    }
}

std::shared_ptr<IPPTOperation> readText(const std::shared_ptr<IPPTConnectionServiceImpl>& connection,
                                        uint32_t property) {
    // Building sends nothing; the transaction starts when readCopyright hands the operation to
    // executeAsCoroutine.
    return IPPTQOperationBuilder()
        .operationCode(IPPTOpCode::GetDevicePropValue)
        .arguments({property, 1})
        .build(connection);
}

// The frames hold the connection weakly and never the service: a queued coroutine may outlive both.
Coroutine<Result> readCopyright(std::weak_ptr<IPPTConnectionServiceImpl> weakConnection) {
    std::shared_ptr<IPPTOperation> nameRead;
    std::shared_ptr<IPPTOperation> artistRead;
    {
        // The lock lives in this block, so the frame's own strong reference is gone before the
        // first co_await and a suspended read does not pin the connection through it.
        const auto connection = weakConnection.lock();
        if (!connection) {
            co_return failedResult();
        }
        nameRead = readText(connection, CopyrightNameProperty);
        artistRead = readText(connection, ArtistProperty);
    }
    // Awaited into named values: GCC mishandles temporaries that live across a co_await.
    auto nameStep = executeAsCoroutine(nameRead);
    // The artist read starts after the name's answer is in, and it runs even when the name read
    // failed.
    const IPPTOperationResult nameResult = co_await nameStep;
    auto artistStep = executeAsCoroutine(artistRead);
    const IPPTOperationResult artistResult = co_await artistStep;
    const auto name = textOf(nameResult);
    const auto artist = textOf(artistResult);
    if (!name.text || !artist.text) {
        logLine(LogLevel::WARN, "IPPTSettingServiceImpl: could not get copyright information");
        // When both texts are missing the name's code wins: a name cut short and a failed artist
        // read answer READ_ERROR.
        co_return Result(!name.text ? name.failure : artist.failure, makeResultPayload());
    }
    co_return makeCopyrightInfoResult(CopyrightInfo{*name.text, *artist.text}, std::nullopt);
}

// Text and handle are taken by value, so the frame owns its copies and needs nothing of the
// caller's while it is suspended.
Coroutine<Result> writeText(std::weak_ptr<IPPTConnectionServiceImpl> weakConnection, uint32_t property,
                            std::string text) {
    std::shared_ptr<IPPTOperation> write;
    {
        const auto connection = weakConnection.lock();
        if (!connection) {
            co_return failedResult();
        }
        // stringToPTPString throws on a text that isPtpString refuses, so a caller must have
        // checked the text before it comes here.
        write = IPPTQOperationBuilder()
                    .operationCode(IPPTOpCode::SetDevicePropValue)
                    .arguments({property})
                    .payload(stringToPTPString(text))
                    .build(connection);
    }
    auto step = executeAsCoroutine(write);
    const IPPTOperationResult result = co_await step;
    const auto& failed = result.getFailedData();
    // Failure data, when the result carries it, decides the code. Without it the command's own
    // status is translated, which is also the way a successful write becomes SUCCESS.
    co_return Result(failed ? operationFailedDataToResultCode(*failed) : qCommandResultToResultCode(result),
                     makeResultPayload());
}

// All four checks come before the first transaction, so an unusable name cannot leave a new artist
// next to the old name.
Coroutine<Result> writeCopyright(std::weak_ptr<IPPTConnectionServiceImpl> connection, CopyrightInfo info) {
    if (info.name.size() > MaxCopyrightBytes) {
        co_return Result(ResultCode::INVALID_PARAMETER, std::nullopt,
                         "CopyrightInfo.name exceeds maximum of 20 characters");
    }
    if (info.artist.size() > MaxCopyrightBytes) {
        co_return Result(ResultCode::INVALID_PARAMETER, std::nullopt,
                         "CopyrightInfo.artist exceeds maximum of 20 characters");
    }
    if (!isPtpString(info.name)) {
        co_return Result(ResultCode::INVALID_PARAMETER, std::nullopt,
                         "CopyrightInfo.name cannot be written as a PTP string");
    }
    if (!isPtpString(info.artist)) {
        co_return Result(ResultCode::INVALID_PARAMETER, std::nullopt,
                         "CopyrightInfo.artist cannot be written as a PTP string");
    }
    auto artistStep = writeText(connection, ArtistProperty, info.artist);
    const Result artistWritten = co_await artistStep;
    // A failed artist write ends the sequence with the name untouched. The step's own code is not
    // passed on; the caller gets the general failure.
    if (artistWritten.code != ResultCode::SUCCESS) {
        logLine(LogLevel::ERROR, "IPPTSettingService: failed to set copyright artist");
        co_return failedResult();
    }
    auto nameStep = writeText(connection, CopyrightNameProperty, info.name);
    const Result nameWritten = co_await nameStep;
    // The artist is already on the camera at this point and stays there, so a failure here can
    // mean that one of the two texts has changed.
    if (nameWritten.code != ResultCode::SUCCESS) {
        logLine(LogLevel::ERROR, "IPPTSettingService: failed to set copyright name");
        co_return failedResult();
    }
    logLine(LogLevel::DEBUG, "IPPTSettingService: successfully set copyright information");
    co_return Result(ResultCode::SUCCESS, makeResultPayload());
}

} // namespace

Result makeCopyrightInfoResult(const CopyrightInfo& info, std::optional<std::string> message) {
    ResultPayload payload = makeResultPayload();
    payload.copyrightInfo = info;
    return Result(ResultCode::SUCCESS, std::move(payload), std::move(message));
}

IPPTCopyright::IPPTCopyright(std::weak_ptr<IPPTConnectionServiceImpl> connection)
    : _connection(std::move(connection)) {}

// The free coroutine receives a copy of the weak handle, so its frame never refers back to this
// object.
Coroutine<Result> IPPTCopyright::read() const { return readCopyright(_connection); }

// This is a plain function, not a coroutine: the texts are moved into writeCopyright's frame
// before it returns, and this object may go away afterwards.
Coroutine<Result> IPPTCopyright::write(CopyrightInfo info) const {
    return writeCopyright(_connection, std::move(info));
}

} // namespace libkavro
