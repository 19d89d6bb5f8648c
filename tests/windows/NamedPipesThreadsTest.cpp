// The stand-in's named pipes: message boundaries, overlapped operations, instances, and peers written without the
// stand-in (raw sockets, and the independent frame codec in Python).
#include "DoDozOR.h"
#include "HostMessage.h"
#include "support/HostFrames.h"
#include "support/Shell.h"
#include "support/TempDir.h"
#include "support/ThreadSync.h"
#include "windows/PipeFolder.h"

#include "platform/NamedPipes.h"
#include "platform/Synch.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using kavro_test::PipeFolder;

// 2 MiB, or 2097152 bytes: the sizes in the tests below lie exactly at this limit and one byte
// past it.
constexpr DWORD kBuffer = 0x200000;

// Makes bytes that both ends can compute for themselves from a size and a seed. With seed 1 they
// begin 1, 132, 12 (263 % 251). The pattern repeats every 251 bytes, which does not divide the
// buffer sizes used here, so a piece lost or shifted by such a size shows up. The Python script's
// "pattern" messages are compared with seed 0.
std::vector<std::byte> patterned(std::size_t size, unsigned seed) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((i * 131 + seed) % 251);
    }
    return bytes;
}

// A server instance of one name and a client of it, both ends overlapped-capable.
struct PipePair {
    // The server comes first, because a client can open only a name that has an instance. A
    // `PipeFolder` must be in place before either. The checks are EXPECT because ASSERT returns
    // from the function, which a constructor does not allow; a handle that failed stays
    // INVALID_HANDLE_VALUE and the destructor passes over it.
    explicit PipePair(DWORD access = PIPE_ACCESS_INBOUND) {
        server =
            CreateNamedPipeW(PipeFolder::kName, access | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                             PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, kBuffer, kBuffer, 0, nullptr);
        EXPECT_NE(server, INVALID_HANDLE_VALUE) << GetLastError();
        client = CreateFileW(PipeFolder::kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        EXPECT_NE(client, INVALID_HANDLE_VALUE) << GetLastError();
    }
    ~PipePair() {
        for (HANDLE handle : {client, server}) {
            if (handle != INVALID_HANDLE_VALUE) {
                CloseHandle(handle);
            }
        }
    }
    HANDLE server = INVALID_HANDLE_VALUE;
    HANDLE client = INVALID_HANDLE_VALUE;
};

// Closes its handle at the end of the scope.
struct ClosedAtEnd {
    // Locals are destroyed in reverse order, so where this is declared decides what is still alive
    // when the handle closes; the codec test relies on that.
    HANDLE handle;
    ~ClosedAtEnd() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

// `bytes` counts on failure too: a read that gets only part of a message is {FALSE,
// ERROR_MORE_DATA, 4} with 4 bytes delivered. `error` is 0 whenever `ok` is TRUE.
struct ReadResult {
    BOOL ok;
    DWORD error;
    DWORD bytes;
};

// Reads without an OVERLAPPED, so the call returns only when it has a result. The size of `into`
// is the size of the read, and an empty vector asks for 0 bytes.
ReadResult readOnce(HANDLE pipe, std::vector<std::byte>& into) {
    DWORD bytes = 0;
    SetLastError(0);
    const BOOL ok = ReadFile(pipe, into.data(), static_cast<DWORD>(into.size()), &bytes, nullptr);
    return {ok, ok ? 0 : GetLastError(), bytes};
}

// A message longer than the buffer comes in pieces, each but the last failing with
// ERROR_MORE_DATA: 10 bytes through a buffer of 4 give 4, 4 and then 2 with TRUE. An empty message
// is a successful read of 0 bytes, whereas an empty buffer on a message of 3 fails with 0 bytes
// and takes nothing.
TEST(NamedPipesThreadsTest, EachReadReturnsOneMessageAndALongOneComesInPieces) {
    PipeFolder folder;
    PipePair pipes;
    const struct {
        std::size_t size;
        DWORD buffer;
        std::vector<ReadResult> reads;
    } cases[] = {
        {0, kBuffer, {{TRUE, 0, 0}}},
        {1, kBuffer, {{TRUE, 0, 1}}},
        {0x200000, kBuffer, {{TRUE, 0, 0x200000}}},
        {0x200001, kBuffer, {{FALSE, ERROR_MORE_DATA, 0x200000}, {TRUE, 0, 1}}},
        {10, 4, {{FALSE, ERROR_MORE_DATA, 4}, {FALSE, ERROR_MORE_DATA, 4}, {TRUE, 0, 2}}},
        {3, 0, {{FALSE, ERROR_MORE_DATA, 0}, {FALSE, ERROR_MORE_DATA, 0}}},
    };
    // All messages are written at once, by another thread (the large ones do not fit the socket's buffers): the
    // boundaries are the stand-in's, not the timing's.
    std::jthread writer([&] {
        // Writer and reader each count seeds from 1 in table order, so the reader can rebuild
        // every message without sharing data with the writer's thread.
        unsigned seed = 0;
        for (const auto& c : cases) {
            const auto message = patterned(c.size, ++seed);
            DWORD written = 0;
            EXPECT_TRUE(WriteFile(pipes.client, message.data(), static_cast<DWORD>(message.size()), &written, nullptr));
            EXPECT_EQ(written, c.size);
        }
    });
    unsigned seed = 0;
    for (const auto& c : cases) {
        const auto expected = patterned(c.size, ++seed);
        std::vector<std::byte> received;
        for (const ReadResult& want : c.reads) {
            std::vector<std::byte> buffer(c.buffer);
            const ReadResult got = readOnce(pipes.server, buffer);
            EXPECT_EQ(got.ok, want.ok) << c.size;
            EXPECT_EQ(got.error, want.error) << c.size;
            EXPECT_EQ(got.bytes, want.bytes) << c.size;
            // Only the bytes reported are kept; the rest of the buffer is still zeros from its
            // construction.
            received.insert(received.end(), buffer.begin(), buffer.begin() + got.bytes);
        }
        // With an empty buffer nothing was received, so there is nothing to compare.
        if (c.buffer > 0) {
            EXPECT_TRUE(received == expected) << c.size;
        }
    }
    // The message the empty buffer never took is still the next to be read.
    std::vector<std::byte> buffer(8);
    EXPECT_EQ(readOnce(pipes.server, buffer).bytes, 3u);
}

// The socket of a pipe, opened without the stand-in: a client as a program of another make would write one.
int rawClient(const PipeFolder& folder) {
    // The descriptor goes to the caller, who has to close it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The last part of the pipe's name is the socket's file name in the folder.
    const std::string path = (folder.path / "kavro-test-pipe").string();
    std::strcpy(address.sun_path, path.c_str());
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    unsigned char answer = 0;
    EXPECT_EQ(::recv(fd, &answer, 1, 0), 1);
    EXPECT_EQ(answer, 1);
    return fd;
}

TEST(NamedPipesThreadsTest, APeerGoneMidMessageBreaksThePipeWithoutDeliveringHalfAMessage) {
    PipeFolder folder;
    const HANDLE server = CreateNamedPipeW(PipeFolder::kName, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, kBuffer, kBuffer, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    const int peer = rawClient(folder);
    // One whole message of 3 bytes, then a record that announces 100 bytes and brings 10.
    const unsigned char whole[] = {3, 0, 0, 0, 'a', 'b', 'c'};
    // A record is a length of four bytes, lowest first, and then the message; 100 is announced
    // here but only 10 bytes follow.
    const unsigned char half[] = {100, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(::send(peer, whole, sizeof whole, 0), static_cast<ssize_t>(sizeof whole));
    ASSERT_EQ(::send(peer, half, sizeof half, 0), static_cast<ssize_t>(sizeof half));
    DWORD waiting = 0;
    EXPECT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &waiting, nullptr)) << "what it sent is still there";
    // The count is of what lies in the socket, length fields included: 4 + 3 for the whole record
    // and 4 + 10 for the half one, 21 in all.
    EXPECT_EQ(waiting, sizeof whole + sizeof half);
    ::close(peer);
    std::vector<std::byte> buffer(kBuffer);
    // What arrived before the peer closed can still be read, so the whole message comes out first.
    // The half one is then reported as a broken pipe with 0 bytes, not as a short message.
    const ReadResult first = readOnce(server, buffer);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.bytes, 3u);
    const ReadResult second = readOnce(server, buffer);
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(second.bytes, 0u);
    EXPECT_FALSE(PeekNamedPipe(server, nullptr, 0, nullptr, &waiting, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
    EXPECT_EQ(readOnce(server, buffer).error, ERROR_BROKEN_PIPE) << "and stays broken";
    CloseHandle(server);
}

TEST(NamedPipesThreadsTest, OverlappedOperationsCompleteThroughTheirEvents) {
    PipeFolder folder;
    const HANDLE server = CreateNamedPipeW(PipeFolder::kName, PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, kBuffer, kBuffer, 0, nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    // Manual reset also matters: the polls with a time-out of 0 below look at the event without
    // using up its signal.
    const HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr); // signalled: the start must reset it
    // One record serves every operation in this test, so each has to be finished before the next
    // one starts with it.
    OVERLAPPED overlapped{};
    overlapped.hEvent = event;

    std::vector<std::byte> buffer(64);
    EXPECT_FALSE(ReadFile(server, buffer.data(), 64, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_LISTENING) << "nothing starts before a client";
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0) << "and the event is left alone";

    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    DWORD bytes = 0;
    // The last argument FALSE asks without waiting, so an operation still under way is reported as
    // ERROR_IO_INCOMPLETE.
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_IO_INCOMPLETE);
    const HANDLE client = CreateFileW(PipeFolder::kName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));
    // With the client already there, connecting fails, but the error says that the pipe is ready
    // for use; the writer in the codec test below goes on after the same error.
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_CONNECTED);

    // A read waits for the message; its event says when it came.
    EXPECT_FALSE(ReadFile(server, buffer.data(), 64, nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    const char hello[] = "hello";
    // The pending read still refers to `buffer` and `overlapped`, so neither may be reused or go
    // away until its event is set.
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(client, hello, 5, &written, nullptr));
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(std::memcmp(buffer.data(), hello, 5), 0);

    // Writes the other way: one that fits the buffers completes at once, as on the platform, its event set all the
    // same; one that does not stays pending until the client reads.
    ASSERT_TRUE(WriteFile(server, hello, 4, nullptr, &overlapped));
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));
    EXPECT_EQ(bytes, 4u);
    // 4 << 20 is 4194304 bytes, twice `kBuffer`, which is too much to be taken at once. The vector
    // must stay alive until the write has completed, as the pending write still reads from it.
    const auto large = patterned(4 << 20, 9);
    EXPECT_FALSE(WriteFile(server, large.data(), static_cast<DWORD>(large.size()), nullptr, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
    // The 4-byte message was written first and comes out first; the large one behind it stays a
    // message of its own.
    EXPECT_EQ(readOnce(client, buffer).bytes, 4u);
    std::vector<std::byte> largeBuffer(large.size());
    EXPECT_EQ(readOnce(client, largeBuffer).bytes, large.size());
    EXPECT_TRUE(largeBuffer == large);
    // TRUE waits for completion: that the client has its bytes does not by itself say that the
    // server's write is already marked as done.
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, large.size());
    EXPECT_TRUE(FlushFileBuffers(server));

    // Disconnecting ends a pending read and the client's end; a new client is taken after the next connect.
    EXPECT_FALSE(ReadFile(server, buffer.data(), 64, nullptr, &overlapped));
    // The two ends are told different things: the server's pending read ends with
    // ERROR_PIPE_NOT_CONNECTED, and the client's next read finds a broken pipe.
    EXPECT_TRUE(DisconnectNamedPipe(server));
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), ERROR_PIPE_NOT_CONNECTED);
    EXPECT_EQ(readOnce(client, buffer).error, ERROR_BROKEN_PIPE);
    EXPECT_EQ(CreateFileW(PipeFolder::kName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY) << "a disconnected instance takes nobody until it connects again";
    CloseHandle(client);
    EXPECT_FALSE(ConnectNamedPipe(server, &overlapped));
    EXPECT_EQ(GetLastError(), ERROR_IO_PENDING);
    const HANDLE second = CreateFileW(PipeFolder::kName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetOverlappedResult(server, &overlapped, &bytes, TRUE));

    // Closing ends what is pending before it returns.
    EXPECT_FALSE(ReadFile(server, buffer.data(), 64, nullptr, &overlapped));
    EXPECT_TRUE(CloseHandle(server));
    // Asked without waiting and after the handle is gone, so the abort must already stand in the
    // OVERLAPPED record when `CloseHandle` returns; ERROR_IO_INCOMPLETE here would mean that the
    // read was still running.
    EXPECT_FALSE(GetOverlappedResult(server, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), ERROR_OPERATION_ABORTED);
    CloseHandle(second);
    CloseHandle(event);
}

TEST(NamedPipesThreadsTest, ANameHasOneInstanceAndTheInstanceOneClient) {
    PipeFolder folder;
    const auto create = [](DWORD flags) {
        return CreateNamedPipeW(PipeFolder::kName, PIPE_ACCESS_INBOUND | flags,
                                PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, kBuffer, kBuffer, 0, nullptr);
    };
    const auto open = [] {
        return CreateFileW(PipeFolder::kName, GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    // With no instance the name does not exist, which is a different answer from the
    // ERROR_PIPE_BUSY of a name whose instance is taken.
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    const HANDLE first = create(FILE_FLAG_FIRST_PIPE_INSTANCE);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    // Both attempts meet the instance that `first` holds. Claiming to be the first is denied
    // outright; without that flag the attempt fails on the limit of one instance.
    const struct {
        DWORD flags;
        DWORD error;
    } refused[] = {{FILE_FLAG_FIRST_PIPE_INSTANCE, ERROR_ACCESS_DENIED}, {0, ERROR_PIPE_BUSY}};
    for (const auto& r : refused) {
        EXPECT_EQ(create(r.flags), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), r.error);
    }
    // The client is taken although the server never called `ConnectNamedPipe`: a new instance
    // accepts one from the start, unlike a disconnected one.
    const HANDLE client = open();
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PIPE_BUSY);
    // The independent client is refused the same way.
    const auto busy =
        kavro_test::runCommand(kavro_test::python() + " " + kavro_test::shellQuoted(kavro_test::hostFramesScript()) +
                               " receive " + kavro_test::shellQuoted(folder.socket()));
    // The script is expected to end with status 3 when the pipe turns it away.
    EXPECT_EQ(busy.status, 3) << busy.text;
    CloseHandle(client);
    CloseHandle(first);
    // Freed with its handle, the name can be held again.
    const HANDLE again = create(FILE_FLAG_FIRST_PIPE_INSTANCE);
    EXPECT_NE(again, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(again);
    // Closing the last handle removes the name itself, so the error is "not found" again and not
    // "busy".
    EXPECT_EQ(open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

TEST(NamedPipesThreadsTest, NamesOutsideThePipeFolderAndModesNotServedAreRefused) {
    PipeFolder folder;
    // Each row has one thing wrong, so its error can be put down to that. The names lack the
    // prefix, have nothing after it, contain a further backslash or start with a dot; the modes
    // ask for bytes or for no waiting; the instance counts lie just outside 1 to 255.
    const struct {
        LPCWSTR name;
        DWORD pipeMode;
        DWORD maxInstances;
        DWORD error;
    } cases[] = {
        {u"kavro-test-pipe", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\a\\b", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, ERROR_INVALID_NAME},
        {u"\\\\.\\pipe\\.hidden", PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, ERROR_INVALID_NAME},
        {PipeFolder::kName, PIPE_TYPE_BYTE | PIPE_READMODE_BYTE, 1, ERROR_NOT_SUPPORTED},
        {PipeFolder::kName, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_NOWAIT, 1, ERROR_NOT_SUPPORTED},
        {PipeFolder::kName, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 0, ERROR_INVALID_PARAMETER},
        {PipeFolder::kName, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 256, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CreateNamedPipeW(c.name, PIPE_ACCESS_INBOUND, c.pipeMode, c.maxInstances, 0, 0, 0, nullptr),
                  INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), c.error) << c.pipeMode << " " << c.maxInstances;
    }
    // Every argument below is valid, so what fails is the missing folder setting alone.
    folder.unset();
    EXPECT_EQ(CreateNamedPipeW(PipeFolder::kName, PIPE_ACCESS_INBOUND, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0,
                               0, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(NamedPipesThreadsTest, TheIndependentCodecReadsAndWritesThePipesAsASecondClient) {
    PipeFolder folder;
    const std::string script = kavro_test::shellQuoted(kavro_test::hostFramesScript());
    // Python writes frames as messages (and raw messages of its own sizes); the stand-in reads them.
    {
        // Declared before the thread that fills it, so it outlives that thread; it is read only
        // after the join.
        kavro_test::CommandOutput sent;
        std::jthread python; // joined after the server is closed, which ends Python's writes should a check fail
        const ClosedAtEnd server{CreateNamedPipeW(PipeFolder::kName, PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, kBuffer, kBuffer, 0,
                                                  nullptr)};
        ASSERT_NE(server.handle, INVALID_HANDLE_VALUE);
        // Python writes while this thread reads: the large messages do not fit the socket's buffers.
        python = std::jthread([&] {
            // Five messages go out, and the reads below follow their order: a frame, an empty
            // message, one of exactly `kBuffer` bytes, one a byte longer that takes two reads, and
            // a last frame.
            sent = kavro_test::runCommand(
                kavro_test::python() + " " + script + " send " + kavro_test::shellQuoted(folder.socket()) +
                R"( '[{"id": 7, "name": "listDevices", "data": {"table": [["a", 1]]}}, {"pattern": 0},)"
                R"( {"pattern": 2097152}, {"pattern": 2097153}, {"id": -1, "name": "ok"}]')");
        });
        const ClosedAtEnd connected{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        OVERLAPPED connect{};
        connect.hEvent = connected.handle;
        EXPECT_FALSE(ConnectNamedPipe(server.handle, &connect));
        // The wait is limited, so a script that never connects fails the test instead of hanging
        // it. The early return then closes the server before it joins the thread.
        ASSERT_EQ(WaitForSingleObject(connected.handle, kavro_test::WaitLimit.count() * 1000), WAIT_OBJECT_0);
        std::vector<std::byte> buffer(kBuffer);
        ReadResult got = readOnce(server.handle, buffer);
        ASSERT_TRUE(got.ok);
        // The reader sees only the bytes of this message, not the whole buffer. Nothing remaining
        // after the frame shows that message and frame end at the same byte.
        HostByteReader first(std::span<const std::byte>(buffer.data(), got.bytes));
        const HostMessage message = HostMessage::read(first);
        EXPECT_EQ(message.id, 7);
        EXPECT_EQ(message.nameText(), "listDevices");
        EXPECT_EQ(first.remaining(), 0u);
        EXPECT_EQ(readOnce(server.handle, buffer).bytes, 0u);
        got = readOnce(server.handle, buffer);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.bytes, 0x200000u);
        // The message fills the buffer exactly, so the whole vector can be compared.
        EXPECT_TRUE(buffer == patterned(0x200000, 0));
        // 2097153 is one more than the buffer holds: this read fills it and reports more, and the
        // next one brings the last byte.
        EXPECT_EQ(readOnce(server.handle, buffer).error, ERROR_MORE_DATA);
        got = readOnce(server.handle, buffer);
        EXPECT_TRUE(got.ok);
        EXPECT_EQ(got.bytes, 1u);
        got = readOnce(server.handle, buffer);
        HostByteReader last(std::span<const std::byte>(buffer.data(), got.bytes));
        EXPECT_EQ(HostMessage::read(last).id, -1);
        // The script has sent everything and closed its end, which the reader sees as a broken
        // pipe once the messages are used up.
        EXPECT_EQ(readOnce(server.handle, buffer).error, ERROR_BROKEN_PIPE);
        python.join();
        EXPECT_EQ(sent.status, 0) << sent.text;
    }
    // The stand-in writes; Python decodes every message as a frame.
    {
        std::jthread writer; // joined after the server is closed, which ends its wait should Python not come
        const ClosedAtEnd server{CreateNamedPipeW(PipeFolder::kName, PIPE_ACCESS_OUTBOUND,
                                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, kBuffer, kBuffer, 0,
                                                  nullptr)};
        ASSERT_NE(server.handle, INVALID_HANDLE_VALUE);
        writer = std::jthread([&] {
            // This server is not overlapped, so the call blocks until a client comes. One that
            // connected between creation and this call gives FALSE with ERROR_PIPE_CONNECTED,
            // which is as good as success; after another error there is nobody to write to.
            if (!ConnectNamedPipe(server.handle, nullptr) && GetLastError() != ERROR_PIPE_CONNECTED) {
                return;
            }
            for (const auto& [id, name] : {std::pair{5, "ok"}, std::pair{0, "deviceAdded"}}) {
                std::vector<std::byte> body;
                // Each frame gets a body of its own and goes out in one write, so it is one
                // message. The null data argument is what Python prints as "data": null.
                HostMessage::write(body, id, DoDozORString(name), nullptr);
                DWORD written = 0;
                WriteFile(server.handle, body.data(), static_cast<DWORD>(body.size()), &written, nullptr);
            }
            // Disconnecting throws away what the client has not read yet, so the flush has to come
            // first and wait until Python has taken both messages.
            FlushFileBuffers(server.handle);
            DisconnectNamedPipe(server.handle);
        });
        // Runs on the test thread while `writer` serves the pipe; the disconnect at the end of the
        // writer is what tells the script that no more will come.
        const auto received = kavro_test::runCommand(kavro_test::python() + " " + script + " receive " +
                                                     kavro_test::shellQuoted(folder.socket()));
        EXPECT_EQ(received.status, 0) << received.text;
        EXPECT_EQ(received.text, "{\"data\": null, \"id\": 5, \"name\": \"ok\"}\n"
                                 "{\"data\": null, \"id\": 0, \"name\": \"deviceAdded\"}\n");
    }
}

} // namespace
