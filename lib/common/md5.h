// MD5 (RFC 1321): the first 16 bytes of every chunk id, computed by the chunk
// processors and by the transmitters over data received from the data nodes.
// The whole input is passed in one call. Stateless, safe on any thread.
#pragma once
#include <cstdint>

// out receives the 16-byte digest of length bytes of data (a length below 0
// counts as 0).
void md5(const void* data, int32_t length, uint8_t out[16]);

// The digests of two messages at once, each as md5() gives it: about twice
// one message's speed while both last, for callers that hold two.
void md5_pair(const void* data0, int32_t length0, uint8_t out0[16], const void* data1, int32_t length1,
              uint8_t out1[16]);

// The RFC 1321 block transform over one 64-byte block.
void md5_transform(uint32_t state[4], const uint8_t block[64]);
