// SPDX-License-Identifier: MIT
/* zolt: umbrella header. */
#ifndef ZOLT_ZOLT_H
#define ZOLT_ZOLT_H

#include "zolt/export.h"
#include "zolt/net.h"
#include "zolt/object.h"
#include "zolt/sync.h"
#include "zolt/tls.h"
#include "zolt/util.h"
#include "zolt/version.h"

#endif /* ZOLT_ZOLT_H */
