// Receive blobs, several per input, against a state seeded with a few
// templates (two slots, many slots, no "{TS}", no slots, more stored values
// than slots), so HEART and DIFF bodies reach the decoder and the renderer.
#include "fusion_common.h"

using namespace kvfuzz;

namespace {

std::vector<std::string> many(size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(std::to_string(i));
    return v;
}

std::string slots(size_t n) {
    std::string t = "m.{TS}|";
    for (size_t i = 0; i < n; ++i) t += "s>\x01:\x01|";
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string seeds[] = {
        seed_blob(7, {{24, "n.{TS}|t>\x01:\x01|", {"OK", "21.5"}},
                      {25, slots(64), many(128)},
                      {26, "n|t>\x01:\x01|", {"a", "b"}},
                      {27, "n.{TS}|plain|", {}},
                      {28, "n.{TS}|t>\x01:\x01|", {"1", "2", "3"}},
                      {29, slots(65), many(130)}}),
        seed_blob(0, {{0, "{TS}\x01", {""}}, {255, "x.{TS}|", {}}}),
    };
    const uint64_t h = kv_fusion_state_create_v1();
    for (const auto& s : seeds) KV_CHECK(kv_fusion_state_seed_v1(h, u8(s), s.size()) == 1);
    static uint8_t out[1 << 16];
    for (std::string_view step : split_steps(data, size)) {
        const int32_t n = kv_fusion_state_receive_apply_v1(h, u8(step), step.size(), out, sizeof out);
        KV_CHECK(n >= 0 || size_t(-n) > sizeof out);
        (void)kv_fusion_state_receive_apply_v1(h, u8(step), step.size(), nullptr, 0);
    }
    KV_CHECK(kv_fusion_state_free_v1(h) == 1);
    return 0;
}
