// asyncpp::DnsThread: resolves host names on a thread of its own, so that
// no network thread blocks in the system resolver. It answers every name
// query (message 8) with message 9 to the sender, carrying the query's own
// payload and context with result and addr filled in, and keeps successful
// answers for one hour. The frame creates it in group 0 when it is built;
// other threads reach it only by messages.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>

#include "lib/asyncpp/basethread.h"

namespace asyncpp {

class AsyncFrame;

constexpr uint32_t kDnsCacheSeconds = 3600;

struct DnsCacheEntry {
  std::string host;
  std::string addr;
  uint32_t timer_id = 0;
};

class DnsThread : public BaseThread {
 public:
  void process_msg(ThreadMsg* msg) override;
  // Drops the cache entry of key data | value << 32, whatever the type.
  void on_timer(uint32_t timerid, int32_t type, uint64_t data, uint32_t value) override;

  // Key of a host name in the cache.
  static uint64_t cache_key(const char* host, size_t len);

  // Entries are keyed by a hash of the host name, but a hit needs the
  // full name to match.
  std::unordered_map<uint64_t, DnsCacheEntry> cache;

 private:
  void answer_query(ThreadMsg* msg);
};

// Creates the resolver thread in group 0 of frame; returns its index.
uint16_t create_dns_thread(AsyncFrame& frame);

// Resolves host to its first IPv4 address as dotted text; 0 or the
// resolver's Winsock code (11001 host not found, 11002 try again ...).
int dns_query(const char* host, char addr[40]);

}  // namespace asyncpp
