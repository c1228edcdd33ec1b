// MessagePack through msgpack-cxx: the fact as a map with the same short
// keys as the JSON peer, packed into a reused buffer and unpacked into a
// reused zone.
#include <msgpack.hpp>

#include "peers.h"

namespace kvbench {
namespace {

// Writes a MessagePack str header carrying the byte length, then the raw bytes. The length is
// narrowed to uint32_t for both calls, so the header and the body always agree.
template <class Packer>
void pack_str(Packer& pk, std::string_view s) {
    pk.pack_str(uint32_t(s.size()));
    pk.pack_str_body(s.data(), uint32_t(s.size()));
}

class MsgpackPeer : public Peer {
public:
    std::string name() const override { return "MessagePack"; }

    // Each reading becomes one five-entry map: id, s, t, sensors and geohash. The sensors entry is
    // an array of four-entry maps (id, s, v, u). buf_ is cleared before each reading, so each add
    // appends exactly one message, and add copies the bytes out before the buffer is reused.
    void send(const Fleet& fleet, size_t first, size_t count, Messages& out) override {
        for (size_t i = first; i < first + count; ++i) {
            const Fact& f = fleet.readings[i];
            buf_.clear();
            msgpack::packer<msgpack::sbuffer> pk(buf_);
            // The count 5 must match the key/value pairs packed below, and receive rejects any
            // other count.
            pk.pack_map(5);
            pack_str(pk, "id");
            pack_str(pk, f.device);
            pack_str(pk, "s");
            pack_str(pk, f.status);
            pack_str(pk, "t");
            pk.pack_uint64(f.ts_ms);
            pack_str(pk, "sensors");
            pk.pack_array(uint32_t(f.sensors.size()));
            for (const Sensor& s : f.sensors) {
                pk.pack_map(4);
                pack_str(pk, "id");
                pack_str(pk, s.id);
                pack_str(pk, "s");
                pack_str(pk, s.status);
                pack_str(pk, "v");
                pk.pack_double(s.value);
                pack_str(pk, "u");
                pack_str(pk, s.unit);
            }
            pack_str(pk, "geohash");
            pack_str(pk, f.geohash);
            out.add(buf_.data(), buf_.size());
        }
    }

    // A message counts as failed if unpack throws or if its root is not a five-entry map. Nothing
    // below the root is checked.
    size_t receive(const Messages& in, size_t first, size_t count) override {
        size_t failed = 0;
        for (size_t i = first; i < first + count; ++i) {
            const std::string_view m = in.at(i);
            try {
                const msgpack::object obj = msgpack::unpack(zone_, m.data(), m.size());
                if (obj.type != msgpack::type::MAP || obj.via.map.size != 5) ++failed;
            } catch (const std::exception&) {
                ++failed;
            }
            // Frees the objects of this message so the zone does not grow across messages. obj is
            // unusable after this line.
            zone_.clear();
        }
        return failed;
    }

private:
    msgpack::sbuffer buf_;
    msgpack::zone zone_;
};

}  // namespace

std::unique_ptr<Peer> make_msgpack() { return std::make_unique<MsgpackPeer>(); }

}  // namespace kvbench
