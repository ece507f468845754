// SPDX-License-Identifier: MIT
/* Export and linkage macros shared by every public zolt header. */
#ifndef ZOLT_EXPORT_H
#define ZOLT_EXPORT_H

#if defined(ZOLT_BUILDING_LIBRARY)
#define ZOLT_API __attribute__((visibility("default")))
#else
#define ZOLT_API
#endif

#ifdef __cplusplus
#define ZOLT_BEGIN_DECLS extern "C" {
#define ZOLT_END_DECLS }
#define ZOLT_NOEXCEPT noexcept
#else
#define ZOLT_BEGIN_DECLS
#define ZOLT_END_DECLS
#define ZOLT_NOEXCEPT
#endif

/* printf-style argument checking for the formatting entry points. */
#define ZOLT_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))

#endif /* ZOLT_EXPORT_H */
