// Descriptors across fork and exec. Every descriptor this program opens is
// close-on-exec, and a child process keeps only the descriptors it is
// handed: a copy of the connector's listening socket, a connection or the
// single-instance lock in a child would outlive the program.
#pragma once

#include <initializer_list>

namespace common {

// Marks `fd` close-on-exec, for descriptors a library opened without the
// flag; false when fcntl fails.
bool set_close_on_exec(int fd);

// Closes every descriptor from 3 up except those in `keep` (at most eight).
// Only system calls: safe in a child just forked from a process with threads.
void close_descriptors_except(std::initializer_list<int> keep);

// Marks every descriptor from `first` up close-on-exec instead of closing
// it: for a child about to exec a program named by a /proc/self/fd path.
void mark_close_on_exec_from(int first);

}  // namespace common
