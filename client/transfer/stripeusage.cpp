/*
 * Keeps byte totals per storage in shared atomic counters and converts them to and from a JSON
 * array in the catalogue. Loading fills the counters from the stored text, adding raises one of
 * them, and saving writes them back. Slot 0 is skipped, so storage s uses index s here but element
 * s - 1 in the array.
 */
#include "client/transfer/stripeusage.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "client/catalogue/taskstore.h"
#include "client/core/systeminfo.h"
#include "lib/common/jsonreader.h"
#include "lib/common/logger.h"

namespace vantorel {

namespace {

uint32_t storages() {
  const auto n = static_cast<uint32_t>(system_info.storage_number > 0 ? system_info.storage_number : 0);
  const auto have = static_cast<uint32_t>(system_info.cloud5_usage.size());
  // Index 0 is not a storage, hence one less than the size; the test for 0 keeps have - 1 from
  // wrapping.
  return have == 0 ? 0 : std::min(n, have - 1);
}

std::once_flag usage_loaded;

}  // namespace

bool cloud5_usage_parse(const std::string& text, uint32_t n, uint64_t* counters) {
  std::vector<char> buf(text.begin(), text.end());
  // The parser takes a mutable cursor, so it works on a NUL-terminated copy, not on the caller's
  // string.
  buf.push_back('\0');
  JsonValue root;
  char* cursor = buf.data();
  if (!json_parse(&root, &cursor, static_cast<int32_t>(text.size())) || root.array() == nullptr) return false;
  for (uint32_t i = 1; i <= n; ++i) {
    // With two elements and n = 3, counters[3] becomes 0. A negative value is also stored as 0,
    // since the unsigned cast would make it huge.
    const int64_t v = i - 1 < root.size() ? json_value_to_int64(root.at(i - 1)) : 0;
    counters[i] = v < 0 ? 0 : static_cast<uint64_t>(v);
  }
  return true;
}

void cloud5_usage_load_once(taskstore::TaskStore* store) {
  // Returning before call_once leaves the flag unset, so a later call with a store can still load.
  if (store == nullptr) return;
  std::call_once(usage_loaded, [store] {
    const uint32_t n = storages();
    std::vector<uint64_t> counters(n + 1, 0);
    const std::string text = store->get_value("cloud5-usage");
    // A damaged counter text must not stop every later backup: the totals
    // start again from 0 and the next group writes them anew.
    if (!text.empty() && !cloud5_usage_parse(text, n, counters.data())) {
      LOG_FATAL("parse cloud5 usage error: %s", text.c_str());
      counters.assign(n + 1, 0);
    }
    // This replaces the current values, so the load must come before the first cloud5_usage_add.
    for (uint32_t i = 1; i <= n; ++i) system_info.cloud5_usage[i].store(counters[i], std::memory_order_relaxed);
  });
}

std::string cloud5_usage_text(uint32_t n) {
  const uint32_t have = storages();
  std::string out = "[";
  for (uint32_t i = 1; i <= n; ++i) {
    if (i > 1) out += ",";
    const uint64_t v = i <= have ? system_info.cloud5_usage[i].load(std::memory_order_relaxed) : 0;
    out += "\"" + std::to_string(v) + "\"";
  }
  return out + "]";
}

void cloud5_usage_add(uint32_t storage, uint64_t bytes) {
  if (storage == 0 || storage > storages()) return;
  system_info.cloud5_usage[storage].fetch_add(bytes, std::memory_order_relaxed);
}

void cloud5_usage_save(taskstore::TaskStore* store) {
  if (store == nullptr) return;
  const int rc = store->set_value("cloud5-usage", cloud5_usage_text(storages()));
  if (rc != 0) LOG_ERROR("save cloud5 usage error %d", rc);
}

}  // namespace vantorel
