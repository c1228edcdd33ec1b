// Compact JSON written with RapidJSON, sent as it is or compressed per
// message with zstd, optionally with a dictionary trained on the start of
// the stream. Every buffer and context is reused across messages, and the
// receiver parses into a document whose allocators run on reused memory:
// the peer gets the fastest ordinary use of these libraries.
#include <zdict.h>
#include <zstd.h>

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "peers.h"

namespace kvbench {
namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;
using Pool = rapidjson::MemoryPoolAllocator<>;
using PoolDocument = rapidjson::GenericDocument<rapidjson::UTF8<>, Pool, Pool>;

// Writes one reading as a compact object with the short keys id, s, t, sensors and geohash, and
// each sensor as {id, s, v, u}. String lengths are passed explicitly, so the writer never scans
// for a terminator.
void write_fact(JsonWriter& w, const Fact& f) {
    w.StartObject();
    w.Key("id");
    w.String(f.device.data(), rapidjson::SizeType(f.device.size()));
    w.Key("s");
    w.String(f.status.data(), rapidjson::SizeType(f.status.size()));
    w.Key("t");
    w.Uint64(f.ts_ms);
    w.Key("sensors");
    w.StartArray();
    for (const Sensor& s : f.sensors) {
        w.StartObject();
        w.Key("id");
        w.String(s.id.data(), rapidjson::SizeType(s.id.size()));
        w.Key("s");
        w.String(s.status.data(), rapidjson::SizeType(s.status.size()));
        w.Key("v");
        w.Double(s.value);
        w.Key("u");
        w.String(s.unit.data(), rapidjson::SizeType(s.unit.size()));
        w.EndObject();
    }
    w.EndArray();
    w.Key("geohash");
    w.String(f.geohash.data(), rapidjson::SizeType(f.geohash.size()));
    w.EndObject();
}

// Parses one JSON text into a document on reused allocator memory; false
// unless it is an object with a non-empty sensor list.
class JsonReader {
public:
    // Each pool is given its fixed member buffer, 16 KiB for values and 4 KiB for the parser's
    // stack, so parsing draws on these buffers before anything else.
    JsonReader() : values_(value_mem_, sizeof value_mem_), parse_(parse_mem_, sizeof parse_mem_) {}
    bool parse(const char* p, size_t n) {
        bool ok;
        {
            // The document lives in this inner block so that it is destroyed before the pools are
            // cleared below; 1024 is the initial stack capacity handed to the document.
            PoolDocument doc(&values_, 1024, &parse_);
            doc.Parse(p, n);
            ok = !doc.HasParseError() && doc.IsObject();
            if (ok) {
                auto it = doc.FindMember("sensors");
                // A parse counts only if "sensors" exists and is a non-empty array; an object
                // without it, or with "sensors":[], gives false.
                ok = it != doc.MemberEnd() && it->value.IsArray() && !it->value.Empty();
            }
        }
        // Clear drops whatever the pools took beyond their fixed buffers, so every call starts
        // from the same memory and the footprint does not grow from message to message.
        values_.Clear();
        parse_.Clear();
        return ok;
    }

private:
    char value_mem_[16384];
    char parse_mem_[4096];
    Pool values_;
    Pool parse_;
};

class JsonPlainPeer : public Peer {
public:
    std::string name() const override { return "compact JSON (no compression)"; }
    void send(const Fleet& fleet, size_t first, size_t count, Messages& out) override {
        for (size_t i = first; i < first + count; ++i) {
            // Clear plus Reset lets one buffer and one writer serve every message; Reset also
            // drops the writer's record of a finished root value, which would otherwise stop it
            // from writing a second document.
            buf_.Clear();
            writer_.Reset(buf_);
            write_fact(writer_, fleet.readings[i]);
            out.add(buf_.GetString(), buf_.GetSize());
        }
    }
    // Counts the messages in [first, first + count) that do not parse as a reading; in.at(i)
    // addresses the same positions that send filled.
    size_t receive(const Messages& in, size_t first, size_t count) override {
        size_t failed = 0;
        for (size_t i = first; i < first + count; ++i) {
            const std::string_view m = in.at(i);
            if (!reader_.parse(m.data(), m.size())) ++failed;
        }
        return failed;
    }

private:
    rapidjson::StringBuffer buf_;
    JsonWriter writer_;
    JsonReader reader_;
};

class JsonZstdPeer : public Peer {
public:
    // A dict_readings of 0 means no dictionary; otherwise it is the number of leading readings
    // used as training samples.
    JsonZstdPeer(int level, size_t dict_readings) : level_(level), dict_readings_(dict_readings) {
        cctx_ = ZSTD_createCCtx();
        dctx_ = ZSTD_createDCtx();
    }
    ~JsonZstdPeer() override {
        // zstd's free functions accept null, so the dictionary pointers are freed even when setup
        // built none.
        ZSTD_freeCDict(cdict_);
        ZSTD_freeDDict(ddict_);
        ZSTD_freeCCtx(cctx_);
        ZSTD_freeDCtx(dctx_);
    }

    std::string name() const override {
        if (!dict_readings_) return "JSON + zstd -" + std::to_string(level_);
        // The suffix follows cdict_, so it reports the training outcome only once setup has run.
        return "JSON + zstd -" + std::to_string(level_) + " + dictionary" + (cdict_ ? "" : " (training failed)");
    }

    void setup(const Fleet& fleet) override {
        // ZSTD_compressBound gives the worst-case output for a 64 KiB input, so any JSON text up
        // to that size fits in packed_; plain_ caps what receive can decompress.
        packed_.resize(ZSTD_compressBound(1 << 16));
        plain_.resize(1 << 16);
        if (!dict_readings_) return;
        // Samples: the JSON of the first readings of the stream, as a
        // deployment would collect them before switching the dictionary on.
        std::string samples;
        std::vector<size_t> sizes;
        // min keeps training inside the stream when it holds fewer readings than requested.
        const size_t n = std::min(dict_readings_, fleet.readings.size());
        for (size_t i = 0; i < n; ++i) {
            buf_.Clear();
            writer_.Reset(buf_);
            write_fact(writer_, fleet.readings[i]);
            samples.append(buf_.GetString(), buf_.GetSize());
            sizes.push_back(buf_.GetSize());
        }
        std::vector<char> dict(112640);  // zstd's own default dictionary size
        // The samples sit back to back in samples, with their lengths in sizes, as
        // ZDICT_trainFromBuffer expects; the return value is the dictionary's actual size, at most
        // dict.size().
        const size_t got = ZDICT_trainFromBuffer(dict.data(), dict.size(), samples.data(), sizes.data(),
                                                 unsigned(sizes.size()));
        // On a training error, cdict_ and ddict_ stay null, and both send and receive fall back to
        // plain zstd at level_, so the two sides still agree.
        if (ZDICT_isError(got)) return;
        dict_bytes_ = got;
        // The compression level is fixed into the CDict here, which is why the usingCDict call
        // below takes no level.
        cdict_ = ZSTD_createCDict(dict.data(), got, level_);
        ddict_ = ZSTD_createDDict(dict.data(), got);
    }

    void send(const Fleet& fleet, size_t first, size_t count, Messages& out) override {
        for (size_t i = first; i < first + count; ++i) {
            buf_.Clear();
            writer_.Reset(buf_);
            write_fact(writer_, fleet.readings[i]);
            const size_t n =
                cdict_ ? ZSTD_compress_usingCDict(cctx_, packed_.data(), packed_.size(), buf_.GetString(),
                                                  buf_.GetSize(), cdict_)
                       : ZSTD_compressCCtx(cctx_, packed_.data(), packed_.size(), buf_.GetString(), buf_.GetSize(),
                                           level_);
            // A compression error yields an empty message; zero bytes do not decompress, so
            // receive counts it as failed.
            if (ZSTD_isError(n))
                out.add(nullptr, 0);
            else
                out.add(packed_.data(), n);
        }
    }

    size_t receive(const Messages& in, size_t first, size_t count) override {
        size_t failed = 0;
        for (size_t i = first; i < first + count; ++i) {
            const std::string_view m = in.at(i);
            const size_t n = ddict_ ? ZSTD_decompress_usingDDict(dctx_, plain_.data(), plain_.size(), m.data(),
                                                                 m.size(), ddict_)
                                    : ZSTD_decompressDCtx(dctx_, plain_.data(), plain_.size(), m.data(), m.size());
            // n is the decompressed length. Output larger than plain_ comes back as a zstd error
            // and counts as a failure, as does a text that is not a reading.
            if (ZSTD_isError(n) || !reader_.parse(plain_.data(), n)) ++failed;
        }
        return failed;
    }

private:
    int level_;
    size_t dict_readings_;
    size_t dict_bytes_ = 0;
    ZSTD_CCtx* cctx_ = nullptr;
    ZSTD_DCtx* dctx_ = nullptr;
    ZSTD_CDict* cdict_ = nullptr;
    ZSTD_DDict* ddict_ = nullptr;
    rapidjson::StringBuffer buf_;
    JsonWriter writer_;
    JsonReader reader_;
    std::vector<char> packed_;
    std::vector<char> plain_;
};

}  // namespace

std::unique_ptr<Peer> make_json_zstd(int level, size_t dict_readings) {
    return std::make_unique<JsonZstdPeer>(level, dict_readings);
}
std::unique_ptr<Peer> make_json_plain() { return std::make_unique<JsonPlainPeer>(); }

}  // namespace kvbench
