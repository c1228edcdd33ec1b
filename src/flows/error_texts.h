// The fixed answers of the JSON entry points. They are copied as bytes, never
// produced by a writer, and never carry a parser's diagnosis.
#pragma once

#include <string_view>

namespace kv::err {

inline constexpr std::string_view kInvalidJson = R"({"error":"invalid_json"})";
inline constexpr std::string_view kAutoDecomposeFailed = R"({"error":"auto_decompose_failed"})";
inline constexpr std::string_view kInvalidPacketB64 = R"({"error":"invalid_packet_b64"})";
inline constexpr std::string_view kPacketTooShort = R"({"error":"Packet too short"})";
inline constexpr std::string_view kIncompleteHeader = R"({"error":"Incomplete Binary Header"})";
inline constexpr std::string_view kUnknownCommand = R"({"error":"unknown_command"})";
inline constexpr std::string_view kReceiveApplyFailed = R"({"error":"fusion_receive_apply_failed"})";
inline constexpr std::string_view kJsonEncodeFailed = R"({"error":"json_encode_failed"})";
// Beyond the fixed set: a packet or reading past the limits both ends apply
// (fusion/reading_limits.h). The receiver answers them instead of
// fusion_receive_apply_failed, which would have a host ask the sender for a
// FULL packet that could never arrive; the JSON run answers them for a
// reading it will not send.
inline constexpr std::string_view kPacketTooLarge = R"({"error":"packet_too_large"})";
inline constexpr std::string_view kTooManySensors = R"({"error":"too_many_sensors"})";

}  // namespace kv::err
