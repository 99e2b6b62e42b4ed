// SPDX-License-Identifier: Apache-2.0
// The heap tracker's core, shared by the interposed entry points (interpose.cpp) and the tracking
// and reporting code (blocks.cpp, sites.cpp, reports.cpp, control.cpp). Everything here runs
// inside the traced program, so nothing in it may take memory from the program's allocator while
// tracking.
#ifndef KZ_HEAP_TRACKER_TRACKER_H
#define KZ_HEAP_TRACKER_TRACKER_H

#include <cstddef>
#include <cstdint>

namespace heap_tracker {

// How a block was obtained; kept with the block so that the report can say it.
enum class Kind : uint8_t { kMalloc = 0, kNew = 1, kNewArray = 2 };

// The C library's own allocator, reached without going through the interposed names.
void *real_malloc(size_t n);
void *real_calloc(size_t count, size_t size);
void *real_realloc(void *p, size_t n);
void *real_memalign(size_t alignment, size_t n);
void real_free(void *p);

// Whether tracking is on for this call: false while the tool itself runs on this thread (its own
// calls into the C library, which may allocate) or before the tool has started.
bool tracking();

// Marks the calling thread as running the tool for the scope's life.
struct ToolScope {
    ToolScope();
    ~ToolScope();
    ToolScope(const ToolScope &) = delete;
    ToolScope &operator=(const ToolScope &) = delete;
};

// Entry points for the interposed functions. `frame` is the frame pointer of the interposed
// function, so that the recorded call stack starts at the program's call.
void *allocate(size_t n, size_t alignment, bool zero, Kind kind, void *frame);
void release(void *p, const char *function, void *frame);
void *reallocate(void *p, size_t n, void *frame);
size_t usable_size(void *p);

// Whether fd is the log's, which the program's close calls leave alone.
bool is_log_descriptor(int fd);
int log_descriptor();  // -1 before there is one

// Process events.
void finish(const char *reason);          // the final summary and leak report; closes the log
void finish_at_exit();                    // _exit: as finish("exit"), but not in a vfork child
void before_exec();                       // the image is about to be replaced
void after_failed_exec();                 // it was not: a new log continues
void install_signal_reports();            // at start-up: interpose.cpp
void report_signal(int signal);           // the tool's handler: complete the log, then default

}  // namespace heap_tracker

#endif
