// Giving up: log what happened and end the process, giving the tool one chance to end it its own
// way through its exit procedure.
#include <atomic>
#include <cstdarg>

#include "core/core_internal.h"
#include "log/log_internal.h"
#include "platform/os/os.h"

namespace {
std::atomic<KzExitProc> g_exit_proc{nullptr};
}

extern "C" {

KZ_EXPORT void KZ_CALL __KzSetExitHandler(KzExitProc proc) { g_exit_proc.store(proc); }

KZ_EXPORT void KZ_CALL __KzExitHandler(int32_t code) {
    if (KzExitProc proc = g_exit_proc.load()) proc(code);
    kz::os::exit_now(-1);
}

KZ_EXPORT void KZ_CALL __KzFatalExit(int32_t code) {
    __KzLogInternal(KZ_LOG_ERROR, kz::log::builtin_id(kz::log::Builtin::kAbnormalTerminate), 0, 0);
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
    int length = __KzVsnprintf(text, sizeof text, format ? format : "", args);
    if (length >= static_cast<int>(sizeof text)) {
        message = static_cast<char *>(__KzMalloc(0, static_cast<uint32_t>(length) + 1, 0));
        __KzVsnprintf(message, static_cast<size_t>(length) + 1, format, again);
    }
    va_end(again);
    va_end(args);
    __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "%s", message);
    __KzLogCurrentCallstack();
    __KzFatalExit(-1);
}

}  // extern "C"
