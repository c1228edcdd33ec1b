// The per-source memory that sender and receiver keep in step: templates by
// id and by bytes, the last values of each template, and the next id.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fusion/source_cache.h"
#include "util/fact_memo.h"
#include "util/file_stamp.h"
#include "util/keyed_hash.h"

namespace kv {

inline constexpr uint32_t kFirstTemplateId = 24;
inline constexpr uint32_t kMaxTemplateId = 4294967295u;
// A packet carries its template id in one byte, so the packet paths hand out
// 24..255 and then reuse them; the handle interface keeps 32-bit ids.
inline constexpr uint32_t kLastPacketTemplateId = 255;
inline constexpr size_t kPacketTemplateIds = kLastPacketTemplateId - kFirstTemplateId + 1;  // 232

// The template a source encoded last on the packet paths, with its id and
// its values: a source mostly repeats its template, and comparing the bytes
// costs far less than the keyed hash of the whole template that the map
// lookup needs. The pointers go into the nodes of the source's maps, which
// stay put when the maps grow or move along with them; every change that
// erases or reassigns a template clears this. A copy starts empty, as its
// pointers would lead into the maps it was copied from.
struct LastTemplate {
    const std::string* sig = nullptr;
    std::vector<std::string>* vals = nullptr;
    uint32_t tid = 0;
    // The mark of the source's fact memo (MemoRepeat::after) for the record
    // whose values the encoder stored last under this template; 0 when
    // unknown. Whatever else touches those values sets it to 0.
    uint64_t mark = 0;

    LastTemplate() = default;
    LastTemplate(const LastTemplate&) noexcept {}
    LastTemplate& operator=(const LastTemplate&) noexcept {
        clear();
        return *this;
    }
    LastTemplate(LastTemplate&&) noexcept = default;
    LastTemplate& operator=(LastTemplate&&) noexcept = default;
    void clear() noexcept {
        sig = nullptr;
        vals = nullptr;
        mark = 0;
    }
};

struct SourceState {
    KeyedMap<std::string, uint32_t> tid_by_sig;                // template bytes -> id
    KeyedMap<uint32_t, std::string> sig_by_tid;                // id -> template bytes
    KeyedMap<uint32_t, std::vector<std::string>> last_vals;    // id -> values in slot order
    uint32_t next_tid = kFirstTemplateId;
    // Packet paths only: the reuse rank of ids 24..255 (index tid - 24; 0 or
    // past the end: free), see packet_template_lookup. Kept outside the maps
    // so that a known template costs one store, not another probe.
    std::vector<uint64_t> use_rank;
    uint64_t use_clock = 0;  // counts the uses of the source's templates
    uint64_t last_reached = 0;  // the owning state's reach_clock when last reached
    LastTemplate last_template;
    // Batch sender only: the source's last fact record and what its pieces
    // compressed to (see util/fact_memo.h), at most FactMemo::kMaxBytes of
    // bytes and texts.
    FactMemo fact_memo;
    // Receiver only: the JSON answer's fixed pieces for the templates most
    // recently answered from (flows/answer_skeleton.h keeps them here).
    SourceCache answers;
};

// The object behind a fusion-state handle, and (as FusionContext) behind a
// JSON-layer context. `lock` is held for one whole encode, decode or seed.
struct FusionState {
    std::mutex lock;
    KeyedMap<uint32_t, SourceState> sources;
    // Most sources kept; 0 keeps every source (handle-owned states, which
    // only their host may forget). Past it, trim_sources drops the least
    // recently used ones.
    size_t max_sources = 0;
    uint64_t reach_clock = 0;  // ticks once per source reached
    // Registry files this state refused to load, by source, with the version
    // refused: that version is not read again (see load_registry), so a
    // damaged or oversized file costs its reading once, not on every packet.
    KeyedMap<uint32_t, FileStamp> refused_files;
};

// All of these expect the caller to hold state.lock.
SourceState& source_get_or_create(FusionState& state, uint32_t aid);
SourceState* source_find(FusionState& state, uint32_t aid);
const SourceState* source_find(const FusionState& state, uint32_t aid);
// Installs src as the whole record of aid. Any previous record is swapped
// into src, so the caller can free it after dropping the lock.
void source_replace(FusionState& state, uint32_t aid, SourceState&& src);

// Once the state holds more than max_sources, drops the least recently
// reached sources until it holds three quarters of max_sources, so the walk
// over all sources that finds them is paid once per max_sources / 4 new
// sources. Called at the end of an operation, after its saves: a source
// dropped earlier would miss its save.
void trim_sources(FusionState& state);

struct TemplateLookup {
    uint32_t tid;
    bool known;  // false: registered by this call
};
TemplateLookup template_lookup_or_register(SourceState& src, std::string_view tmpl);

// The packet paths' form of template_lookup_or_register: ids stay in 24..255.
// Once they are all taken, a new template takes the id of the template least
// worth keeping, which leaves the source with its values (`reused` tells the
// caller that a peer may still hold the old template under that id, so the
// new one has to travel whole). A known template is not touched here; the
// caller marks its use with template_used once the reading is accepted.
struct PacketTemplateLookup {
    uint32_t tid;
    bool known;
    bool reused;
    const std::string* sig;  // the template as the source keeps it
};
PacketTemplateLookup packet_template_lookup(SourceState& src, std::string_view tmpl);
void template_used(SourceState& src, uint32_t tid);

// Puts tmpl under tid in both directions, as a received FULL packet or a
// reused id demands: what tid held before leaves entirely (its reverse entry
// and its last values), and so does any other id that held tmpl, so each
// side holds at most one template per id and one id per template.
void template_assign(SourceState& src, uint32_t tid, std::string_view tmpl);

// The reuse rank of tid: higher is kept longer, 0 for ids outside 24..255
// and free ones. The registry writes templates in this order and the loader
// rebuilds the ranks from it.
uint64_t template_rank(const SourceState& src, uint32_t tid);
void set_template_rank(SourceState& src, uint32_t tid, uint64_t rank);

}  // namespace kv
