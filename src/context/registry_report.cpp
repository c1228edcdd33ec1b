#include "context/registry_report.h"

#include <atomic>
#include <mutex>

#include "json/json_writer.h"
#include "util/keyed_hash.h"

namespace kv {
namespace {

thread_local RegistryFailure t_last;

std::string_view op_name(RegistryOp op) {
    switch (op) {
        case RegistryOp::kLoad: return "load";
        case RegistryOp::kSave: return "save";
        case RegistryOp::kRemove: return "remove";
    }
    return "load";
}

// Stale files are rare (a folder turned read-only under a running service),
// so the saves of a healthy registry only read the atomic count. Bounded:
// past the bound a stale file is not remembered, and only the failure
// reported to the host stands for it.
constexpr size_t kMaxStaleFiles = size_t(1) << 16;

struct StaleFiles {
    std::mutex lock;
    KeyedMap<std::string, FileStamp> files;
    std::atomic<size_t> count{0};
};

StaleFiles& stale_files() {
    static StaleFiles* s = new StaleFiles;  // never destroyed: usable until the process ends
    return *s;
}

}  // namespace

void report_registry_failure(RegistryOp op, std::string_view path, int error, std::string_view reason) {
    t_last.count += 1;
    t_last.op = op;
    t_last.path.assign(path);
    t_last.error = error;
    t_last.reason.assign(reason);
}

const RegistryFailure& last_registry_failure() noexcept { return t_last; }

void registry_failure_json(const RegistryFailure& f, std::string& out) {
    json::Writer w(out, json::Style::kCompact);
    w.begin_object();
    w.key("count");
    w.uint(f.count);
    w.key("errno");
    w.uint(uint64_t(f.error < 0 ? 0 : f.error));
    w.key("operation");
    w.string(op_name(f.op));
    w.key("path");
    w.string(f.path);
    w.key("reason");
    w.string(f.reason);
    w.end_object();
}

void remember_stale_file(const std::string& path, const FileStamp& stamp) {
    StaleFiles& s = stale_files();
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.files.size() >= kMaxStaleFiles && s.files.find(path) == s.files.end()) return;
    s.files[path] = stamp;
    s.count.store(s.files.size(), std::memory_order_release);
}

void forget_stale_file(const std::string& path) {
    StaleFiles& s = stale_files();
    if (s.count.load(std::memory_order_acquire) == 0) return;
    std::lock_guard<std::mutex> hold(s.lock);
    s.files.erase(path);
    s.count.store(s.files.size(), std::memory_order_release);
}

bool is_stale_file(const std::string& path, const FileStamp& stamp) {
    StaleFiles& s = stale_files();
    if (s.count.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> hold(s.lock);
    auto it = s.files.find(path);
    return it != s.files.end() && it->second == stamp;
}

}  // namespace kv
