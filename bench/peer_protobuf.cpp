// Protocol Buffers: the generated Fact message, cleared and refilled for
// every reading (cleared sub-messages are reused), serialised into a reused
// string and parsed back into a reused message.
#include "fact.pb.h"
#include "peers.h"

namespace kvbench {
namespace {

class ProtobufPeer : public Peer {
public:
    std::string name() const override { return "Protocol Buffers"; }

    void send(const Fleet& fleet, size_t first, size_t count, Messages& out) override {
        for (size_t i = first; i < first + count; ++i) {
            const Fact& f = fleet.readings[i];
            msg_.Clear();
            msg_.set_id(f.device);
            msg_.set_status(f.status);
            msg_.set_ts_ms(f.ts_ms);
            for (const Sensor& s : f.sensors) {
                pb::Sensor* p = msg_.add_sensors();
                p->set_id(s.id);
                p->set_status(s.status);
                p->set_value(s.value);
                p->set_unit(s.unit);
            }
            msg_.set_geohash(f.geohash);
            wire_.clear();
            msg_.SerializeToString(&wire_);
            out.add(wire_.data(), wire_.size());
        }
    }

    size_t receive(const Messages& in, size_t first, size_t count) override {
        size_t failed = 0;
        for (size_t i = first; i < first + count; ++i) {
            const std::string_view m = in.at(i);
            if (!parsed_.ParseFromArray(m.data(), int(m.size())) || parsed_.sensors_size() == 0) ++failed;
        }
        return failed;
    }

private:
    pb::Fact msg_;
    pb::Fact parsed_;
    std::string wire_;
};

}  // namespace

std::unique_ptr<Peer> make_protobuf() { return std::make_unique<ProtobufPeer>(); }

}  // namespace kvbench
