/*
 * Measures the bare file-system cost of registry saves by replaying them with raw system calls and
 * timing thread CPU. read_registry_files collects a registry's JSON files, keyed by their numeric
 * stem. plan_registry_floor turns each FULL or DIFF packet into a write of its source's file.
 * FloorPass replays that plan in slices, resuming at next_ on each write(to) call. It keeps a
 * reference to the plan, which must outlive it.
 */
#include "registry_floor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unordered_map>

namespace kvbench {
namespace {

// Counts only the calling thread's CPU time, so time spent waiting is left out.
double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// For "a/b/x.tmp" this makes "a" and then "a/b". mkdir errors, such as a directory that already
// exists, are ignored.
void make_parent_dirs(const std::string& path) {
    for (size_t i = 1; i < path.size(); ++i)
        if (path[i] == '/') ::mkdir(path.substr(0, i).c_str(), 0777);
}

}  // namespace

bool packet_saves_registry(std::string_view packet) {
    if (packet.empty()) return false;
    const auto cmd = static_cast<unsigned char>(packet[0]);
    return cmd == 63 || cmd == 170;  // FULL, DIFF
}

// The stem must be numeric, because std::stoul throws otherwise. An iteration error ends the walk
// and makes the result false.
bool read_registry_files(const std::string& root, std::vector<std::pair<uint32_t, FloorFile>>& out) {
    out.clear();
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file() || it->path().extension() != ".json") continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        FloorFile f;
        // Kept relative so each pass recreates the same layout below its own root.
        f.rel_path = std::filesystem::relative(it->path(), root).string();
        f.text = text.str();
        out.emplace_back(uint32_t(std::stoul(it->path().stem().string())), std::move(f));
    }
    return !ec && !out.empty();
}

FloorPlan plan_registry_floor(const Fleet& fleet, const Messages& wire,
                              std::vector<std::pair<uint32_t, FloorFile>> files) {
    FloorPlan plan;
    std::unordered_map<uint32_t, size_t> by_aid;
    for (size_t k = 0; k < files.size(); ++k) by_aid[files[k].first] = k;
    for (size_t i = 0; i < wire.size() && i < fleet.readings.size(); ++i) {
        if (!packet_saves_registry(wire.at(i))) continue;
        auto f = by_aid.find(fleet.readings[i].aid);
        // A saving reading with no file returns ok false. files has not been moved in yet at this
        // point.
        if (f == by_aid.end()) return plan;
        plan.writes.push_back({i, f->second});
    }
    plan.files = std::move(files);
    plan.ok = true;
    return plan;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    // For {3,1,2} the result is 2. For {4,1,3,2} it is (2+3)/2 = 2.5.
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

FloorPass::FloorPass(const FloorPlan& plan, const std::string& scratch_root, int pass)
    : plan_(plan), root_(scratch_root + "/floor" + std::to_string(pass)) {
    ok_ = plan.ok;
    // Clears whatever an earlier run with the same pass number left behind.
    std::filesystem::remove_all(root_);
    for (const auto& [aid, f] : plan.files) {
        const std::string path = root_ + "/" + f.rel_path;
        // For "R/floor0/a/7.json" the temporary file is "R/floor0/a/.floor.tmp". Files in one
        // directory share this name, and each save renames it away before the next save opens it.
        names_.emplace_back(path, path.substr(0, path.rfind('/') + 1) + ".floor.tmp");
    }
}

FloorPass::~FloorPass() { std::filesystem::remove_all(root_); }

double FloorPass::write(size_t to) {
    const double t0 = cpu_seconds();
    // Saves are written only while the reading index is below to. With to = 200, this writes the
    // saves of readings 0 to 199.
    for (; ok_ && next_ < plan_.writes.size() && plan_.writes[next_].reading < to; ++next_) {
        const FloorPlan::Write& w = plan_.writes[next_];
        const std::string& text = plan_.files[w.file].second.text;
        const auto& [path, tmp] = names_[w.file];
        // O_EXCL makes the open fail if a temporary file is still present, which stops the pass.
        const int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
        int fd = ::open(tmp.c_str(), flags, 0666);
        if (fd < 0 && errno == ENOENT) {
            make_parent_dirs(tmp);  // a first save makes the directories, as the library's does
            fd = ::open(tmp.c_str(), flags, 0666);
        }
        if (fd < 0) {
            ok_ = false;
            break;
        }
        const ssize_t n = ::write(fd, text.data(), text.size());
        ok_ &= n == ssize_t(text.size());
        ok_ &= ::close(fd) == 0;
        ok_ &= ::rename(tmp.c_str(), path.c_str()) == 0;
        // Adds the intended size even when the write was short.
        bytes_ += text.size();
    }
    return cpu_seconds() - t0;
}

}  // namespace kvbench
