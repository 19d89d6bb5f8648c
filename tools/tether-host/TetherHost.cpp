/*
 * Sends requests to a child program and turns the bytes it answers with back into frames. Incoming
 * bytes, from standard output or from the pipes, reach _takeOutput with the child's lock held; it
 * appends them to _raw, moves whole frames into _frames and advances _cutUpTo. The wake that
 * follows lets a waiting expect search again. The first fault stays in _outputFault and ends the
 * cutting, while later bytes are still gathered in _raw.
 */
#include "TetherHost.h"

#include "ElementText.h"
#include "HostMessage.h"
#include "Spawn.h"

#include <span>

namespace tether_host {
namespace {

// Little-endian: bytes 08 01 00 00 give 0x108 = 264, built from the last byte down. The shifts are
// done unsigned, and a set top bit turns the result negative, which _takeOutput refuses as a
// length.
std::int32_t int32At(const std::byte* bytes) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | std::to_integer<std::uint32_t>(bytes[i]);
    }
    return static_cast<std::int32_t>(value);
}

} // namespace

std::string HostFrame::line() const {
    return std::to_string(id) + " " + (name ? elementText(*name) : "?") + " " + (data ? elementText(*data) : "?");
}

namespace {

// The environment of the program: with pipes, the stand-in's pipe folder besides the caller's settings.
std::vector<std::pair<std::string, std::optional<std::string>>> environmentOf(const TetherHost::Options& options) {
    auto environment = options.environment;
    if (!options.pipes.empty()) {
        environment.emplace_back("KAVRO_SIM_PIPES", options.pipes);
    }
    return environment;
}

// How standard output is read: as the frames, or (with pipes) kept apart while the pipes carry the frames.
PipedChild::OutputReader outputReader(PipeConnection* pipes, std::function<void(const char*, std::size_t)> take,
                                      std::function<void()> end, std::string& standardOutput) {
    if (pipes == nullptr) {
        return {.pieceSize = 65536, .onPiece = std::move(take), .onEnd = std::move(end)};
    }
    // The captured string and connection are members declared before the child, so they outlive
    // its threads. onPiece appends under the same lock that standardOutput() takes to read.
    return {.pieceSize = 65536,
            .onPiece = [&standardOutput](const char* bytes, std::size_t count) { standardOutput.append(bytes, count); },
            .onEnd = [] {},
            .endsOutput = false,
            .onExit = [pipes] { pipes->programEnded(); }};
}

} // namespace

// _pipes is declared before _child and so is built first, which the call to _pipes.get() relies
// on. The pipes start only in the body, because their handlers call into _child.
TetherHost::TetherHost(Options options)
    : _pipes(options.pipes.empty() ? nullptr
                                   : std::make_unique<PipeConnection>(PipeConnection::Options{
                                         options.pipes, options.pipeDelay, options.outputPipeFirst})),
      _child(options.program, options.arguments, environmentOf(options),
             outputReader(
                 _pipes.get(), [this](const char* bytes, std::size_t count) { _takeOutput(bytes, count); },
                 [this] { _endOutput(); }, _standardOutput)) {
    if (_pipes) {
        _pipes->start([this](const char* bytes,
                             std::size_t count) { _child.deliverOutput([&] { _takeOutput(bytes, count); }, false); },
                      [this](const std::string& fault) {
                          _child.deliverOutput(
                              [&] {
                                  // Runs before the pipe's own fault is stored, so an unfinished
                                  // frame is the fault that gets reported when both apply.
                                  _endOutput();
                                  if (_outputFault.empty()) {
                                      _outputFault = fault;
                                  }
                              },
                              true);
                      });
    }
}

// Kills a program still running.
TetherHost::~TetherHost() {
    // The child goes first: its exit handler uses _pipes. The pipes are then stopped here, while
    // _child still exists, because their handlers call it and member destruction would remove
    // _child before _pipes.
    _child.stop(Clock::duration::zero());
    if (_pipes) {
        _pipes->stop();
    }
}

bool TetherHost::send(std::int32_t id, const std::string& name, const DoDozOR* data) {
    if (_pipes) {
        std::vector<std::byte> message;
        // No length in front here: the pipe's message boundary marks where the request ends.
        HostMessage::write(message, id, DoDozORString(name), data);
        return sendRaw(message);
    }
    // Four bytes kept free for the length, which is known only after the message has been written
    // behind them.
    std::vector<std::byte> frame(4);
    HostMessage::write(frame, id, DoDozORString(name), data);
    const auto length = static_cast<std::uint32_t>(frame.size() - 4);
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first and without counting the four bytes themselves: a message of 300 bytes
        // (0x12C) gets 2C 01 00 00.
        frame[static_cast<std::size_t>(i)] = static_cast<std::byte>(length >> (8 * i));
    }
    return sendRaw(frame);
}

bool TetherHost::sendRaw(const std::vector<std::byte>& bytes) {
    return _pipes ? _pipes->send(bytes.data(), bytes.size()) : _child.write(bytes.data(), bytes.size());
}

void TetherHost::closeInput() {
    if (_pipes) {
        _pipes->closeInput();
    }
    _child.closeInput();
}

// Called with the child's lock held. A piece may hold part of a frame or several, so it is
// appended first and the loop then cuts as many whole frames as there are. With 20 bytes and a
// first length of 12, _cutUpTo moves to 16 and the last 4 bytes are read as the next length.
void TetherHost::_takeOutput(const char* bytes, std::size_t count) {
    const auto* piece = reinterpret_cast<const std::byte*>(bytes);
    _raw.insert(_raw.end(), piece, piece + count);
    while (_outputFault.empty() && _raw.size() - _cutUpTo >= 4) {
        const std::int32_t length = int32At(_raw.data() + _cutUpTo);
        if (length < 4) {
            _outputFault = "frame length " + std::to_string(length) + " at offset " + std::to_string(_cutUpTo);
            break;
        }
        // Not a fault: the rest of the frame comes with a later piece, and its length is then read
        // again. The subtraction cannot wrap, since the loop ensures at least 4 bytes.
        if (_raw.size() - _cutUpTo - 4 < static_cast<std::size_t>(length)) {
            break;
        }
        HostByteReader reader(std::span<const std::byte>(_raw).subspan(_cutUpTo + 4, static_cast<std::size_t>(length)));
        try {
            HostMessage message = HostMessage::read(reader);
            // Bytes left over inside the frame count as the same error as an unreadable message,
            // so both end in the handler below.
            if (reader.remaining() != 0) {
                throw HostStreamError();
            }
            auto frame = std::make_unique<HostFrame>();
            frame->id = message.id;
            frame->name = std::move(message.name);
            frame->data = std::move(message.payload);
            _frames.add(std::move(frame));
        } catch (const HostStreamError&) {
            _outputFault = "frame at offset " + std::to_string(_cutUpTo) + " is not a message";
            break;
        }
        // Moved only after a good frame, so after a fault it still points at the start of the
        // frame that failed.
        _cutUpTo += 4 + static_cast<std::size_t>(length);
    }
}

// Called with the child's lock held. With 18 bytes gathered and 12 cut, it reports 6 unfinished
// bytes; an earlier fault is kept, as it explains why the rest was not cut.
void TetherHost::_endOutput() {
    if (_cutUpTo != _raw.size() && _outputFault.empty()) {
        _outputFault = std::to_string(_raw.size() - _cutUpTo) + " bytes of an unfinished frame at the end";
    }
}

const HostFrame* TetherHost::expect(const std::function<bool(const HostFrame&)>& matches, Clock::time_point deadline) {
    // Lives outside the search so that its value carries over from one wake to the next within
    // this call.
    std::size_t looked = 0;
    return _child.awaitOutput(
        [&]() -> const HostFrame* {
            // `matches` runs with the child's lock held, so it must not call members that take the
            // lock, such as frameCount().
            const auto* frame =
                _frames.take([&](const std::unique_ptr<HostFrame>& candidate) { return matches(*candidate); }, looked);
            return frame ? frame->get() : nullptr;
        },
        deadline);
}

const HostFrame* TetherHost::expect(const std::string& name, std::optional<std::int32_t> id,
                                    Clock::time_point deadline) {
    // A frame without a name compares as the empty string; without an `id`, any id will do.
    return expect([&](const HostFrame& frame) { return frame.nameText() == name && (!id || frame.id == *id); },
                  deadline);
}

std::optional<int> TetherHost::waitForExit(Clock::time_point deadline) { return _child.waitForExit(deadline); }

std::size_t TetherHost::frameCount() const {
    const auto lock = _child.lock();
    return _frames.all().size();
}

std::vector<std::string> TetherHost::frameLines() const {
    const auto lock = _child.lock();
    std::vector<std::string> lines;
    for (const auto& frame : _frames.all()) {
        lines.push_back(frame->line());
    }
    return lines;
}

std::vector<std::byte> TetherHost::rawOutput() const {
    const auto lock = _child.lock();
    return _raw;
}

std::string TetherHost::standardOutput() const {
    const auto lock = _child.lock();
    // Without pipes the frames come over standard output itself, so _raw is what the program wrote
    // there.
    return _pipes ? _standardOutput : std::string(reinterpret_cast<const char*>(_raw.data()), _raw.size());
}

std::string TetherHost::standardError() const { return _child.standardError(); }

std::string TetherHost::outputFault() const {
    const auto lock = _child.lock();
    return _outputFault;
}

} // namespace tether_host
