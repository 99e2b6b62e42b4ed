// The log, as far as it goes before the XML logger: messages are written to the standard error
// stream, one line each, so that nothing the library reports is lost.
#include <atomic>
#include <cstdarg>

#include "core/core_internal.h"
#include "log/log_internal.h"
#include "platform/os/os.h"

namespace kz::log {
namespace {

constexpr const char *kBuiltinNames[] = {
    "ABNORMAL_TERMINATE", "OUT_OF_MEMORY",    "COLLECT_MEMORY", "MEMORY_IS_TIGHT",
    "FREEING_RESERVES",   "BAD_OPTION",       "BAD_ARGUMENT",   "FAIL_CONVERT_FILENAME",
    "FAIL_OPEN_FILE",     "FAIL_SEEK_FILE",   "FAIL_READ_FILE", "FAIL_READ_FILE_VERBOSE"};
static_assert(sizeof kBuiltinNames / sizeof *kBuiltinNames == size_t(Builtin::kCount));

constexpr uint32_t kNoId = 0xFFFFFFFFu;
constexpr uint32_t kFirstBuiltinId = 2;
std::atomic<uint32_t> g_builtins_registered{0};

const char *severity_text(int32_t severity) {
    switch (severity) {
        case 0: return "ERROR";
        case 1: return "WARNING";
        case 2: return "INFO";
        default: return "SEVERITY";
    }
}

}  // namespace

uint32_t builtin_id(Builtin message) {
    return g_builtins_registered.load(std::memory_order_acquire)
               ? kFirstBuiltinId + static_cast<uint32_t>(message)
               : kNoId;
}

bool register_builtin_messages() {
    g_builtins_registered.store(1, std::memory_order_release);
    return true;
}

}  // namespace kz::log

extern "C" KZ_EXPORT int32_t KZ_CALL __KzLogInternal(int32_t severity, uint32_t messageId,
                                                     int32_t hideFromDisplay, ...) {
    (void)hideFromDisplay;
    if (!kz::core::started()) return 0;
    using namespace kz::log;
    char line[1024];
    size_t length;
    va_list args;
    va_start(args, hideFromDisplay);
    uint32_t builtin = messageId - kFirstBuiltinId;
    if (g_builtins_registered.load() && builtin < uint32_t(Builtin::kCount)) {
        length = static_cast<size_t>(__KzSnprintf(line, sizeof line - 1, "[%s] %s",
                                                  severity_text(severity), kBuiltinNames[builtin]));
    } else {
        const char *format = va_arg(args, const char *);
        size_t head = static_cast<size_t>(
            __KzSnprintf(line, sizeof line - 1, "[%s] ", severity_text(severity)));
        int text = __KzVsnprintf(line + head, sizeof line - 1 - head, format ? format : "", args);
        length = head + static_cast<size_t>(text < 0 ? 0 : text);
    }
    va_end(args);
    if (length > sizeof line - 2) length = sizeof line - 2;  // cut texts keep their line end
    line[length++] = '\n';
    kz::os::write_stderr(line, length);
    return 1;
}
