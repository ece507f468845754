// SPDX-License-Identifier: MIT
// Where the walk puts its faults.  A clean conversation through the relay
// gives each direction's bytes; they are cut into the plain packets of the
// set-up exchange and, from the packet that switches to TLS on, into TLS
// records.  The plain part gets a fault at every byte; inside TLS the bytes
// around each record boundary and a seeded sample of the rest.
#ifndef ZOLT_TESTS_WALK_OFFSETS_H
#define ZOLT_TESTS_WALK_OFFSETS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace walk {

constexpr size_t kNoTls = static_cast<size_t>(-1);

// One direction of a clean conversation.
struct StreamMap {
  size_t size = 0;                    // bytes the direction carried
  size_t tls_begin = kNoTls;          // first TLS byte, or kNoTls
  std::vector<size_t> packet_starts;  // each plain packet's first byte
  std::vector<size_t> packet_ends;    // ... and one past its last
  std::vector<size_t> record_starts;  // each TLS record's first byte
  bool complete = true;               // no torn packet or record at the end
  std::string trouble;                // why the bytes do not parse, or empty
};

// Cuts `bytes`, sent in `direction`, into packets and records.  TLS begins
// after the client's "TLS CONNECT" request or the server's "TLS ACCEPTED"
// answer.
StreamMap MapStream(const std::string& bytes, int direction);

struct OffsetPlan {
  size_t plain_every = 1;  // 1: every plain byte; 7: every 7th, from a seeded phase
  size_t tls_sample = 0;   // random offsets inside TLS records
};

// The offsets of one direction, sorted and distinct.  The last is one past
// the last byte: a stall or close there comes after everything was sent.
std::vector<size_t> ChooseOffsets(const StreamMap& map, const OffsetPlan& plan, uint64_t seed);

// A 64-bit mix of the seed and a case's coordinates, for choices that a
// single case must make the same way when it is replayed on its own.
uint64_t Mix(uint64_t seed, uint64_t a, uint64_t b, uint64_t c);

}  // namespace walk

#endif  // ZOLT_TESTS_WALK_OFFSETS_H
