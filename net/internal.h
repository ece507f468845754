// Shared by the files of net/ (and by tests); not part of the public
// interface.
#ifndef ZOLT_NET_INTERNAL_H
#define ZOLT_NET_INTERNAL_H

#include "zolt/net.h"

namespace zolt {

// safe_read with a choice of first step: `poll_first` waits before the first
// read (the right order when data is not expected yet, as for a packet
// header); otherwise it reads at once and waits only when nothing is there
// (as for the rest of a packet, which usually arrives with its header).
int ReadBlock(LinkSocket* socket, char* buffer, int length, unsigned seconds,
              bool poll_first) noexcept;

}  // namespace zolt

#endif  // ZOLT_NET_INTERNAL_H
