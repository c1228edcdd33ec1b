// The marks a template text holds in place of what changes from reading to
// reading. Templates travel in FULL packets and registry files, so these
// bytes are part of the wire format.
#pragma once

#include <string_view>

namespace kv {

inline constexpr char kSlot = '\x01';                // stands for one value
inline constexpr std::string_view kTsMarker = "{TS}";  // the first one stands for the timestamp
// A sensor segment's state and value, as the template writes them.
inline constexpr char kValueTail[] = {'>', kSlot, ':', kSlot, '|'};

}  // namespace kv
