// The file system floor of a registry: what saving a source's file costs
// when nothing but the file system works. For every reading that changes
// its source's state, the bytes of that source's registry file are written
// to a fresh temporary file beside it and renamed over it (open, write,
// close, rename), exactly the system calls a crash-safe save needs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "peers.h"

namespace kvbench {

struct FloorFile {
    std::string rel_path;  // below the registry root, as the library lays it out
    std::string text;
};

// The files of a registry directory by source id (index = position in the
// fleet's source order is not assumed: the map is by the file's stem).
bool read_registry_files(const std::string& root, std::vector<std::pair<uint32_t, FloorFile>>& out);

// The registry row's passes measured beside their floor: thread CPU time of
// the row and of the floor, each the fastest of the passes that had both,
// and each such pass's ratio of row to floor.
struct FloorResult {
    double row_seconds = 1e300;
    double seconds = 1e300;  // the floor
    std::vector<double> ratios;
    size_t files = 0;        // files written per pass
    size_t bytes = 0;        // bytes written per pass
    bool ok = false;
    void keep(double row, double floor, size_t n, size_t b) {
        row_seconds = std::min(row_seconds, row);
        seconds = std::min(seconds, floor);
        ratios.push_back(row / floor);
        files = n;
        bytes = b;
        ok = true;
    }
};

// The middle of the values (the mean of the two middle ones for an even
// count); 0 for none.
double median(std::vector<double> v);

// Which file each saving reading writes, in stream order: every reading
// whose packet in `wire` changed its source's state (FULL or DIFF).
struct FloorPlan {
    std::vector<std::pair<uint32_t, FloorFile>> files;
    struct Write {
        size_t reading;  // index in the stream
        size_t file;     // index into files
    };
    std::vector<Write> writes;
    bool ok = false;
};
FloorPlan plan_registry_floor(const Fleet& fleet, const Messages& wire,
                              std::vector<std::pair<uint32_t, FloorFile>> files);

// One floor pass into a fresh directory below `scratch_root`, written
// piece by piece beside the registry row's own pass: after each of the
// row's batches, the saves of the same readings. Both then meet the file
// system in the same state at nearly the same moments; a floor measured
// apart from the row moved by a third or more with what else wrote to the
// disk.
class FloorPass {
public:
    FloorPass(const FloorPlan& plan, const std::string& scratch_root, int pass);
    ~FloorPass();
    FloorPass(const FloorPass&) = delete;
    FloorPass& operator=(const FloorPass&) = delete;
    // Writes the saves of the readings before `to` not written yet; the
    // thread CPU seconds it took.
    double write(size_t to);
    bool ok() const { return ok_ && next_ == plan_.writes.size(); }
    size_t bytes() const { return bytes_; }

private:
    const FloorPlan& plan_;
    std::string root_;
    std::vector<std::pair<std::string, std::string>> names_;  // path, temporary; built untimed
    size_t next_ = 0;  // the next write of the plan
    size_t bytes_ = 0;
    bool ok_ = true;
};

// True for a packet after which the library saves its source's file.
bool packet_saves_registry(std::string_view packet);

}  // namespace kvbench
