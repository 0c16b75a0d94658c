// The hash of in-memory tables whose keys come from outside: query
// parameters, JSON member names, whatever a peer or another account chooses.
// A fixed hash lets the sender pick keys that share one bucket and make every
// insert walk all the others; this one is keyed by random bytes taken once
// per process, so which keys meet cannot be known from outside. Its values
// differ from one run to the next: never store or send them.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// SipHash-1-3 of n bytes under the process's key. Any thread.
uint64_t keyed_hash(const void* data, size_t n);

// Hashers for the standard unordered containers keyed by outside input.
struct KeyedStringHash {
  size_t operator()(const std::string& text) const { return keyed_hash(text.data(), text.size()); }
};
struct KeyedU64Hash {
  size_t operator()(uint64_t key) const { return keyed_hash(&key, sizeof key); }
};
