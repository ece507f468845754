// SPDX-License-Identifier: MIT
// The case running right now, kept where the walk's supervising parent
// process can read it: a case that kills the process (SIGPIPE, an abort)
// leaves no other trace of which one it was.
#ifndef ZOLT_TESTS_WALK_BREADCRUMB_H
#define ZOLT_TESTS_WALK_BREADCRUMB_H

#include <string>

namespace walk {

void NoteCase(const std::string& text);

}  // namespace walk

#endif  // ZOLT_TESTS_WALK_BREADCRUMB_H
