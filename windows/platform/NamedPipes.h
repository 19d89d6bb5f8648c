#pragma once

#include "platform/WinTypes.h"

// Message-mode named pipes, server and client ends, with overlapped I/O.
//
// Where they live: a pipe "\\.\pipe\NAME" is a Unix stream socket named NAME in the folder the stand-in's variable
// KAVRO_SIM_PIPES names (read at each create or open; unset: ERROR_PATH_NOT_FOUND). NAME may hold no separator. Any
// process may open it as a client; the program reads no variable itself.
//
// The wire, for clients written without this layer (the test host, the independent judge): connect to the socket;
// the server answers one byte, 1, when the instance takes the client, and closes the connection without a byte when
// it is busy. Then each message, both ways, is one record: a u32 little-endian length, then that many bytes.
//
// As on the platform:
// - One ReadFile returns at most one message. A message longer than the buffer fills it and fails with
//   ERROR_MORE_DATA; the rest stays for the next reads. An empty message reads as 0 bytes with success.
// - A peer that has gone (closed its end, or the process ended) is ERROR_BROKEN_PIPE to reads, writes, flushes and
//   PeekNamedPipe, once the messages it sent before have been read. A message the peer did not finish is never
//   delivered.
// - With an OVERLAPPED the call starts the operation and fails with ERROR_IO_PENDING; its event is reset at the start
//   and set when the operation completes, and GetOverlappedResult reports it. Without one the call waits. Operations
//   of one direction run in the order they were started. Failures found before anything starts (a handle that is no
//   pipe, a pipe not connected) fail at once and do not touch the event.
// - A server instance takes one client: while it is listening (created, or after ConnectNamedPipe following a
//   disconnect) the first client to open it is connected; ConnectNamedPipe completes then, or fails with
//   ERROR_PIPE_CONNECTED when the client came first. Every other client is refused (ERROR_PIPE_BUSY).
// - A name is held by one instance at a time, in every process: creating one that is held fails with
//   ERROR_ACCESS_DENIED when FILE_FLAG_FIRST_PIPE_INSTANCE is given, else with ERROR_PIPE_BUSY (the stand-in serves
//   one instance per name, as a limit of 1 does). A name is freed when its handle is closed or its process ends.
// - Bytes a write has completed are the peer's: disconnecting or closing afterwards never drops them, so
//   FlushFileBuffers only waits for the writes under way.
// - Only message-type, message-read-mode, blocking pipes are served (others: ERROR_NOT_SUPPORTED); buffer sizes,
//   the default time-out and security attributes are accepted and not used.
//
// Closing a handle (or disconnecting a server end) ends its pending operations with ERROR_OPERATION_ABORTED (or
// ERROR_PIPE_NOT_CONNECTED) before the call returns; their OVERLAPPED structures and buffers are free afterwards.
// Calls on one handle may come from several threads.

inline constexpr const char* PipeFolderVariable = "KAVRO_SIM_PIPES";

// As the platform's: no member starts with a value of its own, so its owner zeroes it before the first operation.
struct OVERLAPPED {
    ULONG_PTR Internal;     // the result, once complete; read it through GetOverlappedResult
    ULONG_PTR InternalHigh; // bytes transferred
    DWORD Offset;
    DWORD OffsetHigh;
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x1;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x2;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x3;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x0;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x4;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x0;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x2;
inline constexpr DWORD PIPE_WAIT = 0x0;
inline constexpr DWORD PIPE_NOWAIT = 0x1;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;
inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0;

inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;

// A server instance; INVALID_HANDLE_VALUE with the last error when it cannot be made.
HANDLE CreateNamedPipeW(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD maxInstances, DWORD outBufferSize,
                        DWORD inBufferSize, DWORD defaultTimeOut, LPSECURITY_ATTRIBUTES attributes);
BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped);
BOOL DisconnectNamedPipe(HANDLE pipe);

// A client end of an existing pipe (the only kind of file served): ERROR_FILE_NOT_FOUND when no instance holds the
// name, ERROR_PIPE_BUSY when its instance has a client. Its messages are read in message mode.
HANDLE CreateFileW(LPCWSTR name, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped);
BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped);
// The operation's result; ERROR_IO_INCOMPLETE while it runs and `wait` is FALSE.
BOOL GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

// Looks at the pipe without reading: fails with ERROR_BROKEN_PIPE once the peer has gone and nothing it sent is left.
// Copies nothing; `totalBytesAvail` counts the bytes waiting on the wire (records included), the other counts are 0.
BOOL PeekNamedPipe(HANDLE pipe, LPVOID buffer, DWORD bufferSize, LPDWORD bytesRead, LPDWORD totalBytesAvail,
                   LPDWORD bytesLeftThisMessage);
// Waits until every write started on the handle has completed.
BOOL FlushFileBuffers(HANDLE file);
