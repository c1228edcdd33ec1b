// Blob builders (those of the fusion tests) and frame checks shared by the
// fusion-state harnesses.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "fusion/fusion_test_util.h"
#include "fuzz_util.h"
#include "korvantessel_tamrel.h"
#include "util/bytes.h"

namespace kvfuzz {

// The blob builders of the fusion tests.
using kvtest::apply_blob;
using kvtest::receive_blob;
using kvtest::SeedEntry;
using kvtest::seed_blob;

// A frame as the apply entry point returns it must have one of the command
// and flag combinations the encoder can produce and a consistent length.
inline void check_frame(const uint8_t* f, int32_t n) {
    KV_CHECK(n >= 10 && n <= 32794);
    const uint32_t p = kv::load_u32be(f + 6);
    KV_CHECK(size_t(n) == 10 + size_t(p));
    const uint8_t cmd = f[0], flags = f[5];
    KV_CHECK((flags & 0xF8) == 0);
    if (cmd == 63) KV_CHECK((flags & 4) && p == 0);
    else if (cmd == 127) KV_CHECK(flags <= 1 && p == 0);
    else if (cmd == 170) KV_CHECK((flags & ~1) == 2 && p > 0);
    else KV_CHECK(!"unknown frame command");
}

}  // namespace kvfuzz
