#pragma once

// fmt formatters for the task engine's types, as foundation/Formatters.h has them for the foundation's: each writes
// what the type's operator<< writes, and only a file that formats these types through fmt includes this header.

#include "foundation/Formatters.h"
#include "queue/engine/QCommand.h"
#include "queue/engine/QTask.h"

template <>
struct fmt::formatter<libkavro::QCommandResult::Status> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::QTask::Tag> : fmt::ostream_formatter {};
