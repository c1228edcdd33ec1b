// Encode -> decode on mirror states. Each step is one reading text (first
// byte: bit 0 full strategy, bits 1-3 pick one of eight sources). The sender
// encodes it; a FULL frame teaches the receiver the template and values the
// way the JSON layer does, HEART and DIFF go through the decoder. The
// receiver must rebuild a text that decomposes to the same template,
// timestamp and values, and both sides must hold the same last values.
#include <span>
#include <string>

#include "decompose/decompose.h"
#include "fusion/decoder.h"
#include "fusion/encoder.h"
#include "fusion/fusion_state.h"
#include "fuzz_util.h"
#include "util/utf8.h"

using namespace kvfuzz;

namespace {

// Texts whose rebuilt form cannot decompose the same way by construction:
// slot bytes or "{TS}" in the input, or a ";" after the prefix (it would be
// taken as the prefix end on the second pass).
bool rebuildable(std::string_view text) {
    if (!kv::utf8_valid(text)) return false;
    if (text.find('\x01') != std::string_view::npos || text.find("{TS}") != std::string_view::npos) return false;
    size_t semi = text.find(';');
    return semi == std::string_view::npos || text.find(';', semi + 1) == std::string_view::npos;
}

void learn_full(kv::FusionState& rx, uint32_t aid, uint32_t tid, std::string_view text) {
    std::string tmpl;
    kv::Decomposition d;
    KV_CHECK(kv::decompose(text, tmpl, d));
    kv::SourceState& src = kv::source_get_or_create(rx, aid);
    src.tid_by_sig[tmpl] = tid;
    src.sig_by_tid[tid] = tmpl;
    auto& vals = src.last_vals[tid];
    vals.assign(d.values.begin(), d.values.end());
    if (tid != kv::kMaxTemplateId && src.next_tid < tid + 1) src.next_tid = tid + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kv::FusionState tx, rx;
    std::string tmpl, rebuilt, tmpl2;
    for (std::string_view step : split_steps(data, size, 32)) {
        if (step.empty()) continue;
        const bool full = step[0] & 1;
        const uint32_t aid = (uint8_t(step[0]) >> 1) & 7;
        std::string_view text = step.substr(1);
        if (!rebuildable(text)) continue;
        kv::Decomposition d;
        if (!kv::decompose(text, tmpl, d)) continue;
        std::vector<std::string_view> values(d.values.begin(), d.values.end());

        kv::FusionFrame frame;
        if (!kv::fusion_encode(tx, aid, full, tmpl, values, frame)) continue;
        const auto& sent = kv::source_find(tx, aid)->last_vals.at(frame.tid);
        KV_CHECK(sent.size() == values.size());
        for (size_t i = 0; i < values.size(); ++i) KV_CHECK(sent[i] == values[i]);

        if (frame.flags & kv::kFlagFull) {
            KV_CHECK(frame.cmd == 63);
            learn_full(rx, aid, frame.tid, text);
            continue;
        }
        const bool ok = kv::fusion_decode(rx, aid, frame.cmd, frame.tid, d.ts, frame.payload_view(), rebuilt);
        if (!ok) {
            // A template without values never travels in a FULL packet under
            // the normal strategy, so the receiver cannot know it.
            const kv::SourceState* known = kv::source_find(rx, aid);
            if (values.empty() && (known == nullptr || known->sig_by_tid.count(frame.tid) == 0)) continue;
            // The decoder refuses DIFF for templates of more than 128 values;
            // the receiver has lost step with the sender, so stop here.
            KV_CHECK(frame.cmd == 170 && values.size() > 128);
            break;
        }
        kv::Decomposition d2;
        KV_CHECK(kv::decompose(rebuilt, tmpl2, d2));
        KV_CHECK(tmpl2 == tmpl && d2.ts == d.ts && d2.values.size() == values.size());
        for (size_t i = 0; i < values.size(); ++i) KV_CHECK(d2.values[i] == values[i]);
        const auto& got = kv::source_find(rx, aid)->last_vals.at(frame.tid);
        KV_CHECK(got == sent);
    }
    return 0;
}
