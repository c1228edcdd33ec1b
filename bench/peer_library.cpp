// This library as a peer: the sender is the batch pipeline or the JSON run,
// the receiver is the JSON decompression in both cases. Each pass runs on
// fresh contexts (and, with a registry, a fresh registry directory), so
// every pass starts from the same empty state.
#include <charconv>
#include <cstring>
#include <filesystem>

#include "korvantessel_tamrel.h"
#include "korvantessel_tamrel_ext.h"
#include "peers.h"

namespace kvbench {
namespace {

// The first call returns the base plus 1. One counter serves every library peer and both sides, so
// no two passes in a process share a context id.
uint64_t next_ctx_id() {
    // Far from the small numbers a host would pick, and distinct per pass.
    static uint64_t next = 0x6b76000000000000ULL;
    return ++next;
}

// to_chars writes no terminator, and 24 bytes hold any uint64 (at most 20 digits), so the
// conversion cannot run out of room and r.ptr marks the end of the digits.
void append_uint(std::string& out, uint64_t v) {
    char b[24];
    const auto r = std::to_chars(b, b + sizeof b, v);
    out.append(b, r.ptr);
}

// A reply counts as a packet only when it is at least 16 bytes long and its first byte is one of
// three command values; a negative result, a short answer or any other first byte is rejected.
bool is_data_packet(const uint8_t* p, int32_t n) {
    return n >= 16 && (p[0] == 63 || p[0] == 127 || p[0] == 170);
}

// Base of the library peers. setup builds the compressor, each begin_*_pass picks a fresh context
// id and registry directory, and receive decodes the packets of every subclass the same way.
class LibraryPeer : public Peer {
public:
    explicit LibraryPeer(const LibraryOptions& opt) : opt_(opt) {}
    // A zero compressor_ means setup never ran, so nothing is freed.
    ~LibraryPeer() override {
        if (compressor_) kv_compressor_free_v1(compressor_);
    }

    // The subclasses' send calls use compressor_, so setup must come before the first pass;
    // decoded_ takes each JSON answer, up to 64 KiB.
    void setup(const Fleet&) override {
        const std::string config = compressor_config(opt_.precision);
        compressor_ = kv_compressor_create_v1(reinterpret_cast<const uint8_t*>(config.data()), config.size());
        decoded_.resize(1 << 16);
    }

    // Runs before each send pass, so the pass gets a context id and a registry directory that no
    // earlier pass used.
    void begin_send_pass() override {
        send_ctx_ = next_ctx_id();
        send_root_ = pass_root("send");
    }

    void begin_receive_pass() override {
        recv_ctx_ = next_ctx_id();
        recv_root_ = pass_root("recv");
    }

    // The JSON decompression of each packet, with the request built here as
    // a host would build it (the packet in Base64).
    size_t receive(const Messages& in, size_t first, size_t count) override {
        size_t failed = 0;
        for (size_t i = first; i < first + count; ++i) {
            const std::string_view packet = in.at(i);
            // An empty message stands for a reading the sender could not turn into a packet, so it
            // counts as a failure without a library call.
            if (packet.empty()) {
                ++failed;
                continue;
            }
            // The request reads {"ctx_id":N,"packet_b64":"B"}, with ,"registry_root":"R" before
            // the closing brace when a registry is in use; clearing req_ keeps its capacity for
            // the next packet.
            req_.clear();
            req_.append("{\"ctx_id\":");
            append_uint(req_, recv_ctx_);
            req_.append(",\"packet_b64\":\"");
            append_base64(req_, packet);
            req_.push_back('"');
            append_registry(req_, recv_root_);
            req_.push_back('}');
            const int32_t r = kv_fusion_decompress_json_v1(reinterpret_cast<const uint8_t*>(req_.data()),
                                                           req_.size(), decoded_.data(), decoded_.size());
            // A rendered reading carries its node id; error answers do not.
            const std::string_view text(reinterpret_cast<const char*>(decoded_.data()), r > 0 ? size_t(r) : 0);
            // A positive length alone is not success: the answer must contain ,"id":" to count as
            // a decoded reading.
            if (r <= 0 || text.find(",\"id\":\"") == std::string_view::npos) ++failed;
        }
        return failed;
    }

    bool packets() const override { return true; }
    std::string send_registry_root() const override { return send_root_; }

protected:
    // With no registry_root configured the result is empty, and append_registry then adds nothing.
    // Otherwise it gives, for example, <registry_root>/send1 and then recv2, since one counter
    // serves both sides and all instances; remove_all empties any directory left from an earlier
    // run.
    std::string pass_root(const char* side) {
        if (opt_.registry_root.empty()) return {};
        static unsigned pass = 0;
        std::string root = opt_.registry_root + "/" + side + std::to_string(++pass);
        std::filesystem::remove_all(root);
        return root;
    }

    // The path is escaped because it becomes a JSON string value inside the request.
    static void append_registry(std::string& req, const std::string& root) {
        if (root.empty()) return;
        req.append(",\"registry_root\":\"");
        append_json_escaped(req, root);
        req.push_back('"');
    }

    LibraryOptions opt_;
    uint64_t compressor_ = 0;
    uint64_t send_ctx_ = 0, recv_ctx_ = 0;
    std::string send_root_, recv_root_;
    std::string req_;
    std::vector<uint8_t> decoded_;
};

// Readings go to kv_pipeline_batch_v1 in batches; the host packs each
// reading's fact record into the batch request (timed with the call) and
// splits the result into packets.
class BatchPeer : public LibraryPeer {
public:
    using LibraryPeer::LibraryPeer;
    std::string name() const override {
        return opt_.registry_root.empty() ? "batch pipeline" : "batch pipeline + registry";
    }

    // Readings go out in chunks of opt_.batch, the last one shorter: with first 0, count 250 and
    // batch 100 the chunks hold 100, 100 and 50 items, one library call each.
    void send(const Fleet& fleet, size_t first, size_t count, Messages& out) override {
        for (size_t at = first; at < first + count; at += opt_.batch) {
            const size_t n = std::min(opt_.batch, first + count - at);
            blob_.clear();
            append_batch_header(blob_, compressor_, send_ctx_, uint32_t(n), send_root_);
            for (size_t i = at; i < at + n; ++i) append_batch_item(blob_, fleet.readings[i].aid, 0, fleet.readings[i]);
            // Every packet is shorter than its fact record plus 32 bytes, so
            // this never asks for a second call (which would run the batch
            // again on the advanced state).
            const size_t cap = blob_.size() + 32 * n + 64;
            // result_ only grows, so once the largest chunk has been seen no further resizing
            // happens.
            if (result_.size() < cap) result_.resize(cap);
            const int32_t r = kv_pipeline_batch_v1(reinterpret_cast<const uint8_t*>(blob_.data()), blob_.size(),
                                                   result_.data(), result_.size());
            // Anything other than exactly one packet per item fails the whole chunk, which then
            // adds n empty messages so that message i still belongs to reading i.
            if (r <= 0 || !split_batch_result({reinterpret_cast<const char*>(result_.data()), size_t(r)}, split_) ||
                split_.size() != n) {
                for (size_t i = 0; i < n; ++i) out.add(nullptr, 0);
                continue;
            }
            for (std::string_view p : split_) out.add(p.data(), p.size());
        }
    }

private:
    std::string blob_;
    std::vector<uint8_t> result_;
    std::vector<std::string_view> split_;
};

// The batch pipeline on a durable store. Each pass opens a fresh store directory through open(),
// the sender confirms packets after each chunk, and with level "each" the receiver wraps every
// chunk in a transaction.
class DurablePeer : public LibraryPeer {
public:
    DurablePeer(const LibraryOptions& opt, std::string dir, std::string level)
        : LibraryPeer(opt), dir_(std::move(dir)), level_(std::move(level)) {}
    ~DurablePeer() override {
        // close ignores zero handles and zeroes them, so a side that was never opened is skipped.
        close(send_);
        close(recv_);
    }
    std::string name() const override {
        return "batch pipeline, durable " + level_ + (level_ == "each" ? " (receiver: a transaction per batch)" : "");
    }

    // Each pass replaces the previous store handle of that side with one on a new directory.
    void begin_send_pass() override { send_ = open("send", "sender"); }
    void begin_receive_pass() override { recv_ = open("recv", "receiver"); }

    void send(const Fleet& fleet, size_t first, size_t count, Messages& out) override {
        for (size_t at = first; at < first + count; at += opt_.batch) {
            const size_t n = std::min(opt_.batch, first + count - at);
            blob_.clear();
            // The header carries context 0 and an empty registry root; this peer works through the
            // handle send_ instead of send_ctx_ and send_root_.
            append_batch_header(blob_, compressor_, 0, uint32_t(n), "");
            for (size_t i = at; i < at + n; ++i) append_batch_item(blob_, fleet.readings[i].aid, 0, fleet.readings[i]);
            const size_t cap = blob_.size() + 32 * n + 64;
            if (result_.size() < cap) result_.resize(cap);
            const int32_t r = kvx_durable_batch_v1(send_, reinterpret_cast<const uint8_t*>(blob_.data()), blob_.size(),
                                                   nullptr, 0, result_.data(), result_.size());
            if (r <= 0 || !split_batch_result({reinterpret_cast<const char*>(result_.data()), size_t(r)}, split_) ||
                split_.size() != n) {
                for (size_t i = 0; i < n; ++i) out.add(nullptr, 0);
                continue;
            }
            // After these packets are added, the running total is confirmed: with chunks of 100
            // and 50, the confirm calls pass 100 and then 150, because outbox_next_ counts from 0
            // after each open.
            for (std::string_view p : split_) out.add(p.data(), p.size());
            // The host hands the packets on and confirms them, so the outbox
            // stays small, as in a steady deployment.
            kvx_durable_confirm_v1(send_, outbox_next_ += n);
        }
    }

    size_t receive(const Messages& in, size_t first, size_t count) override {
        // Only level "each" uses transactions; other levels decode packet by packet.
        const bool txn = level_ == "each";
        size_t failed = 0;
        for (size_t at = first; at < first + count; at += opt_.batch) {
            const size_t n = std::min(opt_.batch, first + count - at);
            if (txn) kvx_durable_begin_v1(recv_);
            for (size_t i = at; i < at + n; ++i) {
                const std::string_view packet = in.at(i);
                if (packet.empty()) {
                    ++failed;
                    continue;
                }
                // The request carries neither ctx_id nor registry, just {"packet_b64":"B"}; the
                // receiving side is given by the handle recv_.
                req_.assign("{\"packet_b64\":\"");
                append_base64(req_, packet);
                req_.append("\"}");
                const int32_t r = kvx_durable_decompress_json_v1(recv_, reinterpret_cast<const uint8_t*>(req_.data()),
                                                                 req_.size(), nullptr, 0, decoded_.data(),
                                                                 decoded_.size());
                const std::string_view text(reinterpret_cast<const char*>(decoded_.data()), r > 0 ? size_t(r) : 0);
                if (r <= 0 || text.find(",\"id\":\"") == std::string_view::npos) ++failed;
            }
            // A commit that does not return 1 counts all n readings of the chunk as failed.
            if (txn && kvx_durable_commit_v1(recv_, nullptr, 0) != 1) failed += n;
        }
        return failed;
    }

private:
    // Picks the handle by the first letter of side, closes the old one and resets outbox_next_.
    // With dir_ "d" and level_ "each", a first call for "send" opens d/durable-each-send1 with
    // {"level":"each","role":"sender"}; the shared counter keeps every directory new.
    uint64_t open(const char* side, const char* role) {
        uint64_t& h = side[0] == 's' ? send_ : recv_;
        close(h);
        outbox_next_ = 0;
        static unsigned pass = 0;
        const std::string root = dir_ + "/durable-" + level_ + "-" + side + std::to_string(++pass);
        std::filesystem::remove_all(root);
        const std::string opts = "{\"level\":\"" + level_ + "\",\"role\":\"" + role + "\"}";
        return kvx_durable_open_v1(reinterpret_cast<const uint8_t*>(root.data()), root.size(),
                                   reinterpret_cast<const uint8_t*>(opts.data()), opts.size());
    }
    // Zeroing through the reference lets the destructor call close again on handles that open
    // already closed.
    static void close(uint64_t& h) {
        if (h) kvx_durable_close_v1(h);
        h = 0;
    }

    std::string dir_, level_;
    // outbox_next_ is the running count of packets confirmed to the sender's store since the last
    // open.
    uint64_t send_ = 0, recv_ = 0, outbox_next_ = 0;
    std::string blob_;
    std::vector<uint8_t> result_;
    std::vector<std::string_view> split_;
};

// One kv_fusion_run_json_v1 call per reading: the host compresses the fact
// record to its text with kv_compress_fact_v1 and sends that text as
// raw_input.
class JsonRunPeer : public LibraryPeer {
public:
    using LibraryPeer::LibraryPeer;
    std::string name() const override { return "JSON run"; }

    // The base setup runs first for compressor_ and decoded_; text_ holds the compressed text and
    // packet_ the run's reply, 64 KiB each.
    void setup(const Fleet& fleet) override {
        LibraryPeer::setup(fleet);
        text_.resize(1 << 16);
        packet_.resize(1 << 16);
    }

    void send(const Fleet& fleet, size_t first, size_t count, Messages& out) override {
        for (size_t i = first; i < first + count; ++i) {
            const Fact& f = fleet.readings[i];
            record_.clear();
            append_fact_record(record_, f);
            // The fact record is compressed to the text that the run takes as raw_input; a
            // non-positive result becomes an empty message, which keeps indices aligned.
            const int32_t t = kv_compress_fact_v1(compressor_, reinterpret_cast<const uint8_t*>(record_.data()),
                                                  record_.size(), reinterpret_cast<uint8_t*>(text_.data()),
                                                  text_.size());
            if (t <= 0) {
                out.add(nullptr, 0);
                continue;
            }
            // The request is {"ctx_id":N,"raw_input":"T","src_aid":A}, plus the registry field
            // when one is configured; the text is escaped because it sits inside a JSON string.
            req_.clear();
            req_.append("{\"ctx_id\":");
            append_uint(req_, send_ctx_);
            req_.append(",\"raw_input\":\"");
            append_json_escaped(req_, std::string_view(text_.data(), size_t(t)));
            req_.append("\",\"src_aid\":");
            append_uint(req_, f.aid);
            append_registry(req_, send_root_);
            req_.push_back('}');
            const int32_t r = kv_fusion_run_json_v1(reinterpret_cast<const uint8_t*>(req_.data()), req_.size(),
                                                    packet_.data(), packet_.size());
            // Any reply that is not a data packet, such as an error answer, becomes an empty
            // message, so the receiver counts it as failed.
            if (is_data_packet(packet_.data(), r))
                out.add(packet_.data(), size_t(r));
            else
                out.add(nullptr, 0);
        }
    }

private:
    std::string record_;
    std::string text_;
    std::vector<uint8_t> packet_;
};

}  // namespace

// Each factory copies opt into the peer, so later changes to the caller's options do not reach it.
std::unique_ptr<Peer> make_library_batch(const LibraryOptions& opt) { return std::make_unique<BatchPeer>(opt); }
std::unique_ptr<Peer> make_library_durable(const LibraryOptions& opt, const std::string& dir, const std::string& level) {
    return std::make_unique<DurablePeer>(opt, dir, level);
}
std::unique_ptr<Peer> make_library_json_run(const LibraryOptions& opt) {
    return std::make_unique<JsonRunPeer>(opt);
}

}  // namespace kvbench
