// SPDX-License-Identifier: Apache-2.0
// Giving up: log what happened and end the process, giving the tool one chance to end it its own
// way through its exit procedure.
#include <atomic>
#include <cstdarg>

#include "core/core_internal.h"
#include "log/log_internal.h"
#include "os/os.h"

namespace {
std::atomic<KzExitProc> g_exit_proc{nullptr};
}

extern "C" {

KZ_EXPORT void KZ_CALL __KzSetExitHandler(KzExitProc proc) { g_exit_proc.store(proc); }

KZ_EXPORT void KZ_CALL __KzExitHandler(int32_t code) {
    if (KzExitProc proc = g_exit_proc.load()) proc(code);
    kz::os::exit_now(-1);
}

// What cannot reach the log goes to standard error: a process must not end without a word.
KZ_EXPORT void KZ_CALL __KzFatalExit(int32_t code) {
    if (!__KzLogInternal(KZ_LOG_ERROR, kz::log::builtin_id(kz::log::Builtin::kAbnormalTerminate),
                         0, 0))
        kz::log::report_to_stderr("ABNORMAL_TERMINATE");
    __KzExitHandler(code);
}

KZ_EXPORT void KZ_CALL __KzLogFatalToolDefect(const char *format, ...) {
    // The text is formatted here, not by the logger, because a va_list cannot be handed on to a
    // variadic entry point. Short texts need no allocation on the way out.
    char text[1024];
    char *message = text;
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    if (!format) format = "";
    int length = __KzVsnprintf(text, sizeof text, format, args);
    if (length >= static_cast<int>(sizeof text)) {
        message = static_cast<char *>(__KzMalloc(0, static_cast<uint32_t>(length) + 1, 0));
        if (__KzVsnprintf(message, static_cast<size_t>(length) + 1, format, again) < 0)
            length = -1;
    }
    va_end(again);
    va_end(args);
    // A format that cannot be used still says what the defect was: its own text, unformatted.
    if (length < 0) message = const_cast<char *>(format);
    if (!__KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "%s", message))
        kz::log::report_to_stderr(message);
    __KzLogCurrentCallstack();
    __KzFatalExit(-1);
}

}  // extern "C"
