// SPDX-License-Identifier: MIT
#include "offsets.h"

#include <cstdio>
#include <random>
#include <set>

#include "relay.h"

namespace walk {

namespace {

// Five bytes of "ZOLT " plus three 8-digit hex fields, each followed by a space or the closing
// line feed: 5 + 3 × 9 = 32.
constexpr size_t kHeaderLen = 32;       // "ZOLT %08x %08x %08x\n"
constexpr size_t kSigTextLen = 160;     // after the body's line feed
constexpr size_t kRecordHeaderLen = 5;  // type, version (2), length (2)

}  // namespace

// The seed is the starting state, and a, b and c are folded in one after another. Equal inputs
// always give the same value, so a case replayed alone through ZOLT_WALK_OFFSETS gets the same
// flip mask.
uint64_t Mix(uint64_t seed, uint64_t a, uint64_t b, uint64_t c) {
  // splitmix64 over the four words in turn.
  uint64_t x = seed;
  for (uint64_t word : {a, b, c}) {
    x += 0x9e3779b97f4a7c15ull ^ word;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
    x ^= x >> 31;
  }
  return x;
}

// The bytes are read in two phases: plain packets until the one whose body is the direction's
// switch marker, then TLS records from the byte after it.
StreamMap MapStream(const std::string& bytes, int direction) {
  StreamMap map;
  map.size = bytes.size();
  const std::string marker = direction == kClientToServer ? "TLS CONNECT" : "TLS ACCEPTED";
  size_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kHeaderLen) {
      map.complete = false;
      break;
    }
    unsigned length = 0, seq = 0, ack = 0;
    const std::string header = bytes.substr(pos, kHeaderLen);
    // A header that does not parse ends the mapping with `trouble` set, keeping the packets found
    // before it.
    if (sscanf(header.c_str(), "ZOLT %8x %8x %8x\n", &length, &seq, &ack) != 3) {
      map.trouble = "no packet header at byte " + std::to_string(pos);
      return map;
    }
    // A packet spans header, body, line feed and signature text: a body of 11 bytes at position 0
    // ends at 0 + 32 + 11 + 1 + 160 = 204.
    const size_t end = pos + kHeaderLen + length + 1 + kSigTextLen;
    if (end > bytes.size()) {
      map.complete = false;
      break;
    }
    map.packet_starts.push_back(pos);
    map.packet_ends.push_back(end);
    // The length check keeps a longer body that merely begins with the marker from counting as the
    // switch.
    const bool switches =
        bytes.compare(pos + kHeaderLen, length, marker) == 0 && length == marker.size();
    pos = end;
    if (switches) {
      map.tls_begin = pos;
      break;
    }
  }
  if (map.tls_begin == kNoTls) return map;
  while (pos < bytes.size()) {
    if (bytes.size() - pos < kRecordHeaderLen) {
      map.complete = false;
      break;
    }
    // The record length is big-endian in header bytes 3 and 4.
    const size_t length = static_cast<unsigned char>(bytes[pos + 3]) << 8 |
                          static_cast<unsigned char>(bytes[pos + 4]);
    map.record_starts.push_back(pos);
    pos += kRecordHeaderLen + length;
  }
  // A last record whose length runs past the bytes that were carried leaves the map incomplete.
  if (pos > bytes.size()) map.complete = false;
  return map;
}

std::vector<size_t> ChooseOffsets(const StreamMap& map, const OffsetPlan& plan, uint64_t seed) {
  std::set<size_t> chosen;
  auto add = [&](size_t k) {
    if (k <= map.size) chosen.insert(k);
  };
  const size_t plain_end = map.tls_begin == kNoTls ? map.size : map.tls_begin;
  // With plain_every 7 and seed 10, the phase is 3, so the plain offsets are 3, 10, 17 and so on.
  const size_t phase = plan.plain_every > 1 ? seed % plan.plain_every : 0;
  for (size_t k = phase; k < plain_end; k += plan.plain_every) add(k);
  // A thinned walk still visits the edges of every packet, where framing
  // and signature checks begin and end.
  for (size_t i = 0; i < map.packet_starts.size(); i++) {
    const size_t start = map.packet_starts[i];
    const size_t end = map.packet_ends[i];
    // These are the first two header bytes, the last header byte, the first body byte, the line
    // feed after the body, the first signature byte and the packet's last byte.
    for (size_t k : {start, start + 1, start + kHeaderLen - 1, start + kHeaderLen,
                     end - kSigTextLen - 1, end - kSigTextLen, end - 1}) {
      add(k);
    }
  }
  add(map.size);
  if (map.tls_begin == kNoTls) return {chosen.begin(), chosen.end()};

  // Record boundaries: the byte before, at and after each, and the rest of
  // each record header, whose length field decides how much a reader waits
  // for.
  std::vector<size_t> boundaries = map.record_starts;
  boundaries.push_back(map.size);
  for (size_t b : boundaries) {
    if (b > 0) add(b - 1);
    // For a boundary b this adds b - 1 through b + 5, covering the whole five-byte record header
    // and the byte after it.
    for (size_t i = 0; i <= kRecordHeaderLen; i++) add(b + i);
  }
  if (map.size > map.tls_begin) {
    std::mt19937_64 rng(Mix(seed, 0x7e57, map.tls_begin, map.size));
    std::uniform_int_distribution<size_t> pick(map.tls_begin, map.size - 1);
    const size_t room = map.size - map.tls_begin;
    // Random picks may repeat offsets the set already holds, so the loop counts new offsets
    // against the target and caps its tries.
    const size_t target = chosen.size() + std::min(plan.tls_sample, room);
    for (size_t tries = 0; chosen.size() < target && tries < 100 * plan.tls_sample + 100; tries++) {
      add(pick(rng));
    }
  }
  return {chosen.begin(), chosen.end()};
}

}  // namespace walk
