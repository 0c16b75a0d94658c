// Bytes stored per striping storage: system_info.cloud5_usage (sized once
// when the settings are read, never resized), loaded once per process from
// the catalogue's "cloud5-usage" value and written back after every group.
#pragma once
#include <cstdint>
#include <string>

namespace vantorel {

namespace taskstore {
class TaskStore;
}

// Reads "cloud5-usage" from store into the counters the first time it is
// called in the process (any thread; later calls return at once). A text
// that does not parse is logged and the counters start from 0.
void cloud5_usage_load_once(taskstore::TaskStore* store);
// Parses a stored text into counters[1..n] (missing elements read as 0);
// false when it is not a JSON array.
bool cloud5_usage_parse(const std::string& text, uint32_t n, uint64_t* counters);
// The stored form of the current counters 1..n: ["12","0","7"].
std::string cloud5_usage_text(uint32_t n);
void cloud5_usage_add(uint32_t storage, uint64_t bytes);
// Writes the counters to store's "cloud5-usage".
void cloud5_usage_save(taskstore::TaskStore* store);

}  // namespace vantorel
