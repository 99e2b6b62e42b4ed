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
    char text[1024];
    va_list args;
    va_start(args, format);
    __KzVsnprintf(text, sizeof text, format, args);
    va_end(args);
    __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0, "%s", text);
    __KzFatalExit(-1);
}

}  // extern "C"
