// The file system floor of a registry: what saving a source's file costs
// when nothing but the file system works. For every reading that changes
// its source's state, the bytes of that source's registry file are written
// to a fresh temporary file beside it and renamed over it (open, write,
// close, rename), exactly the system calls a crash-safe save needs.
#pragma once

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

struct FloorResult {
    double seconds = 1e300;  // fastest pass, thread CPU time
    size_t files = 0;        // files written per pass
    size_t bytes = 0;        // bytes written per pass
    bool ok = false;
};

// Which file each saving reading writes, in stream order: every reading
// whose packet in `wire` changed its source's state (FULL or DIFF).
struct FloorPlan {
    std::vector<std::pair<uint32_t, FloorFile>> files;
    std::vector<size_t> writes;  // index into files, one per saving reading
    bool ok = false;
};
FloorPlan plan_registry_floor(const Fleet& fleet, const Messages& wire,
                              std::vector<std::pair<uint32_t, FloorFile>> files);

// One timed pass of the plan into a fresh directory below `scratch_root`;
// `into` keeps the fastest pass. Passes are meant to run between the
// registry row's own passes, so that both see the file system in the same
// state (other work writing to the same disk moves this figure a lot).
void run_registry_floor_pass(const FloorPlan& plan, const std::string& scratch_root, int pass, FloorResult& into);

// True for a packet after which the library saves its source's file.
bool packet_saves_registry(std::string_view packet);

}  // namespace kvbench
