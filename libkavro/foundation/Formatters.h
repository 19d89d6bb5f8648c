/*
 * Lets fmt print the library's types by deriving each formatter from fmt::ostream_formatter, which
 * holds the parsing and formatting code, so the bodies here stay empty. When a value is formatted,
 * that base streams it through operator<< into a temporary buffer and then formats the buffer as a
 * string. A format specification therefore acts on the finished text, not on the number behind an
 * enumerator. The specialisations share no state, and they must be visible before the first fmt
 * call that formats the type.
 */
#pragma once

// fmt formatters for the library's own types: each writes what the type's operator<< writes. They live here, not
// beside the types, because fmt's stream support is heavy: only a file that formats these types through fmt includes
// this header.

#include "foundation/Callbacks.h"
#include "foundation/Enums.h"
#include "foundation/IPPTTypes.h"
#include "foundation/Result.h"
#include "foundation/ResultCode.h"
#include "foundation/SettingType.h"
#include "foundation/SettingValue.h"

#include <fmt/ostream.h>

// String specifications apply: a value whose operator<< writes 5 characters gets 3 leading spaces
// under {:>8}, while an integer specification such as {:d} is rejected. A type added here needs an
// operator<< that argument-dependent lookup can find, in practice one declared in the type's own
// namespace.
template <>
struct fmt::formatter<libkavro::ProgressUpdateStatus> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::IPPTObjectPropertyCode> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::AutoFocusMode> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::AutoFocusState> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::CaiValidationResultCode> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::CameraMessage> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::CameraModel> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::CameraStorage> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::CaptureMode> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::ConnectionMethod> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::ConnectionState> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::DisconnectMethod> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::DiscoveryEventType> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::DownloadSupported> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::EventType> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::Feature> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::FeatureFlag> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::FileFormat> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::FocalLength> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::ImageOrientation> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::InfoType> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::KLogLutSlot> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::LoadedFrom> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::LogLevel> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::Priority> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::Protocol> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::RemoteFunction> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::RemoteStatus> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::RemovalRequirement> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::Rotation> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::SortDirection> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::StorageOption> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::StreamFocusItemType> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::WifiEncryption> : fmt::ostream_formatter {};
// fmt selects a formatter by the exact type, so the code and the Result each need their own entry;
// neither serves for the other.
template <>
struct fmt::formatter<libkavro::ResultCode> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::Result> : fmt::ostream_formatter {};
// The whole text is built in the buffer before any width or precision applies, so a precision
// shortens what is printed but not the streaming work.
template <>
struct fmt::formatter<libkavro::SettingValue> : fmt::ostream_formatter {};
template <>
struct fmt::formatter<libkavro::SettingType> : fmt::ostream_formatter {};
