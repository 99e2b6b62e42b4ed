// SPDX-License-Identifier: Apache-2.0
// The logger: one XML log file per process, numbered messages registered once and logged by id
// with typed arguments or free text, and the library's own built-in messages.
//
// Invariants: an entry of the message table is readable once its type name is set (published
// last, with release); entries are never removed. Source slots hold the name or null (released
// or never filled). Nothing on the write path allocates: the timestamp and argument texts are
// local, escaping and comments use the file's work buffer.
#include <atomic>
#include <cstdarg>
#include <cstring>

#include "core/core_internal.h"
#include "log/log_internal.h"
#include "log/xml_internal.h"
#include "memory/memory_internal.h"
#include "os/os.h"

namespace kz::log {
namespace {

constexpr int32_t kMaxMessages = KZ_LOG_MAX_MESSAGES;
constexpr int32_t kMaxSources = KZ_LOG_MAX_SOURCES;
constexpr int32_t kPresetMessages = 2;
constexpr size_t kTimestampSize = 32;
constexpr size_t kArgumentTextSize = 256;

constexpr const char *kNoArguments[] = {nullptr};

struct MessageEntry {
    std::atomic<const char *> type_name;  // null until the entry is complete
    const char *const *argument_names;    // null-terminated, never null once complete
    uint32_t flags;
    int32_t source;
};

// The presets and, after start-up, the built-in messages point to static text; every other entry
// owns heap copies.
MessageEntry g_messages[kMaxMessages] = {
    {"COMMENT", kNoArguments, KZ_LOG_FLAG_AS_COMMENT | KZ_LOG_FLAG_NO_DISPLAY, 0},
    {"INTERNAL", kNoArguments, KZ_LOG_FLAG_FREE_FORM, 0},
};
std::atomic<int32_t> g_message_count{kPresetMessages};

constexpr char kLibrarySource[] = "vevo";
std::atomic<const char *> g_sources[kMaxSources] = {kLibrarySource};
std::atomic<int32_t> g_source_count{1};

std::atomic<KzXmlFile *> g_log_file{nullptr};
std::atomic<uint32_t> g_logger_exists{0};
// Lock order (docs/locking.md): "the logger's creation guard".
std::atomic<uint32_t> g_creation_guard{0};
std::atomic<int32_t> g_sequence{1};

// The built-in messages, in the order start-up registers them.
struct BuiltinDesc {
    const char *type_name;
    const char *const *argument_names;
    uint32_t flags;
};
constexpr const char *kNumBytes[] = {"num_bytes", nullptr};
constexpr const char *kOption[] = {"option", nullptr};
constexpr const char *kFilename[] = {"filename", nullptr};
constexpr const char *kFilenameError[] = {"filename", "srerror", nullptr};
constexpr BuiltinDesc kBuiltins[] = {
    {"ABNORMAL_TERMINATE", kNoArguments, 0},
    {"OUT_OF_MEMORY", kNoArguments, 0},
    {"COLLECT_MEMORY", kNoArguments, 0},
    {"MEMORY_IS_TIGHT", kNoArguments, 0},
    {"FREEING_RESERVES", kNumBytes, KZ_LOG_FLAG_NO_DISPLAY},
    {"BAD_OPTION", kOption, 0},
    {"BAD_ARGUMENT", kOption, 0},
    {"FAIL_CONVERT_FILENAME", kNoArguments, 0},
    {"FAIL_OPEN_FILE", kFilename, 0},
    {"FAIL_SEEK_FILE", kFilename, 0},
    {"FAIL_READ_FILE", kFilename, 0},
    {"FAIL_READ_FILE_VERBOSE", kFilenameError, 0},
};
static_assert(sizeof kBuiltins / sizeof *kBuiltins == core::kBuiltinCount);

// Hands out the next slot of a table by an interlocked increment, undone when the table is full.
int32_t take_slot(std::atomic<int32_t> &count, int32_t limit) {
    int32_t slot = count.fetch_add(1);
    if (slot >= limit) {
        count.fetch_sub(1);
        return -1;
    }
    return slot;
}

// Counts beyond a limit are transient (an increment about to be undone).
int32_t handed_out(const std::atomic<int32_t> &count, int32_t limit) {
    int32_t n = count.load(std::memory_order_acquire);
    return n < limit ? n : limit;
}

void publish(int32_t id, const char *type_name, const char *const *argument_names, uint32_t flags,
             int32_t source) {
    MessageEntry &entry = g_messages[id];
    entry.argument_names = argument_names;
    entry.flags = flags;
    entry.source = source;
    entry.type_name.store(type_name, std::memory_order_release);
}

bool is_tag(uint32_t word) {
    return word == KZ_LOG_ARG_POINTER || word == KZ_LOG_ARG_STRING || word == KZ_LOG_ARG_INTEGER;
}

// --- the log file and its creation --------------------------------------------------------------
//
// Lock order (docs/locking.md): the memory paths log while they hold the allocation-check lock or
// the allocation lock, so the logger's creation guard and a log file's lock come after those, and
// nothing here allocates or frees memory while it holds either of them. Everything a creation
// needs is allocated before the guard is taken, and what a creation replaces is freed after the
// guard is released.
//
// Writers announce themselves (InFlight) before they read the log file and until they are done
// with it, so that a replaced file can be closed and freed once the last writer that may have
// seen it has finished: the replacing thread flips the epoch and waits for the old epoch's count
// to drain. New writers count in the new epoch and see only the new file.
std::atomic<uint32_t> g_epoch{0};
std::atomic<uint32_t> g_in_flight[2] = {0, 0};

class InFlight {
public:
    InFlight() {
        for (;;) {
            epoch_ = g_epoch.load();
            g_in_flight[epoch_].fetch_add(1);
            if (g_epoch.load() == epoch_) return;
            g_in_flight[epoch_].fetch_sub(1);
        }
    }
    ~InFlight() { g_in_flight[epoch_].fetch_sub(1); }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;

private:
    uint32_t epoch_;
};

// The tool name of the current log's root element, for a log that has to be made again.
std::atomic<char *> g_tool_name{nullptr};

// Threads that are allocating for a creation. A message such a thread logs meanwhile (an
// allocation report) finds no log file: it is dropped and counted instead of starting a creation
// inside the creation. Beyond kMaxPreparing at once a thread prepares unmarked.
constexpr size_t kMaxPreparing = 8;
std::atomic<uint32_t> g_preparing[kMaxPreparing];

// Messages that found no log file and could not make one (dropped while a creation was being
// prepared, or the file could not be created); the next log file begins by saying how many.
std::atomic<uint32_t> g_dropped{0};

bool is_preparing(uint32_t tid) {
    for (auto &slot : g_preparing)
        if (slot.load(std::memory_order_relaxed) == tid) return true;
    return false;
}

class Preparing {
public:
    explicit Preparing(uint32_t tid) {
        for (auto &slot : g_preparing) {
            uint32_t free = 0;
            if (slot.compare_exchange_strong(free, tid)) {
                slot_ = &slot;
                return;
            }
        }
    }
    ~Preparing() {
        if (slot_) slot_->store(0);
    }
    Preparing(const Preparing &) = delete;
    Preparing &operator=(const Preparing &) = delete;

private:
    std::atomic<uint32_t> *slot_ = nullptr;
};

// What a creation replaced, to be closed and freed once no writer can see it.
struct Replaced {
    KzXmlFile *file = nullptr;
    char *tool_name = nullptr;
};

// The root element's opening tag, which stays open while the log is written.
void write_root(KzXmlFile *file, const char *tool_name) {
    __KzXMLStartWritingOpeningTag(file, "log");
    __KzXMLWriteStringAttribute(file, "version", "2.0");
    __KzXMLWriteStringAttribute(file, "source", tool_name);
    __KzXMLFinishWritingOpeningTag(file);
}

// Waits until no writer that may have read the file before the caller replaced it is left.
// Called under the creation guard (so replacements do not overlap); writers never wait for it.
void wait_for_writers() {
    uint32_t old = g_epoch.load();
    g_epoch.store(old ^ 1u);
    core::wait_until([old] { return g_in_flight[old].load() == 0; });
}

// Opens a prepared file and makes it the log file. The header and the root tag go out as one
// group before the file is published, so no writer ever sees a file without them. With
// only_if_none the file is not needed when another thread got there first. Under the creation
// guard; allocates nothing.
int32_t install(KzXmlFile *file, char *tool_name, int32_t append, bool only_if_none,
                Replaced &replaced, bool &used) {
    used = false;
    if (only_if_none && g_log_file.load()) return 1;
    bool opened = file && xml::open_prepared(file, append);
    if (opened) {
        __KzXMLAcquireFile(file);
        if (!append) write_root(file, tool_name);
        opened = xml::release(file);
    }
    // A failed creation leaves the logger without a log file, even when it had one before.
    KzXmlFile *published = opened ? file : nullptr;
    if (opened) xml::add_lost_groups(file, g_dropped.exchange(0));
    replaced.file = g_log_file.exchange(published);
    replaced.tool_name = g_tool_name.exchange(opened ? tool_name : nullptr);
    if (!opened) return 0;
    used = true;
    g_logger_exists.store(1, std::memory_order_release);
    if (replaced.file) wait_for_writers();
    return 1;
}

// Creates the log file: everything allocated first, then installed under the guard, then what was
// replaced (or not used) closed and freed.
int32_t create_log(const char *tool_name, const char *path, int32_t append, bool only_if_none) {
    if (!tool_name || !path || !core::started() || !memory::initialised()) return 0;
    KzXmlFile *file;
    char *tool;
    {
        Preparing mark(core::native_tid());
        file = xml::prepare(path, append, true);
        if (file && only_if_none) xml::mark_fallback(file);
        tool = __KzStrdup(tool_name);
    }
    Replaced replaced;
    bool used;
    core::take_guard(g_creation_guard);
    int32_t result = install(file, tool, append, only_if_none, replaced, used);
    core::release_guard(g_creation_guard);
    // The file being replaced is closed: its writers are gone, and it would hold a descriptor.
    xml::discard(replaced.file);
    __KzFree(replaced.tool_name);
    if (!used) {
        xml::discard(file);
        __KzFree(tool);
    }
    return result;
}

// In a forked child: the path and tool name of the log its first message makes (fork_child).
// Set by the child handler, while the child has one thread, or by the first message of a child
// forked before the sub-allocator worked (g_child_unnamed); never freed while the child runs.
std::atomic<char *> g_child_path{nullptr};
std::atomic<char *> g_child_tool{nullptr};
std::atomic<uint32_t> g_child_unnamed{0};

// path with ".<pid>" before its extension (the last dot of its last component, unless the
// component begins with it), or at its end when it has none.
char *child_log_path(const char *path, uint32_t pid) {
    const char *name = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\') name = p + 1;
    const char *dot = std::strrchr(name, '.');
    const size_t stem = dot && dot != name ? size_t(dot - path) : std::strlen(path);
    const size_t size = std::strlen(path) + 12;  // a dot, ten digits, the terminator
    auto *out = static_cast<char *>(__KzMalloc(0, static_cast<uint32_t>(size), 0));
    __KzSnprintf(out, size, "%.*s.%u%s", static_cast<int>(stem), path, pid, path + stem);
    return out;
}

// The child's log path, named now for a child forked before the sub-allocator worked; null in a
// process that is no such child.
const char *child_path() {
    if (char *path = g_child_path.load()) return path;
    if (!g_child_unnamed.load()) return nullptr;
    char *own = child_log_path("kzlog.log", os::process_id());
    char *none = nullptr;
    if (!g_child_path.compare_exchange_strong(none, own)) __KzFree(own);
    return g_child_path.load();
}

// The log file, created as "kzlog.log" (in a forked child, the child's own name) when the first
// message finds none. False when there is none and none could be made now: before start-up and
// before the sub-allocator works the message is simply not written; otherwise it is counted as
// lost.
bool make_default_log() {
    if (!core::started() || !memory::initialised() || core::creating_logs_stopped())
        return false;
    const char *path = child_path();
    const char *tool = g_child_tool.load();
    if (!path || !tool) tool = kLibrarySource;
    if (is_preparing(core::native_tid()) ||
        !create_log(tool, path ? path : "kzlog.log", 0, true)) {
        g_dropped.fetch_add(1);
        return false;
    }
    return true;
}

// Held around every reading of the local time, and by the fork handlers: the C library converts
// under a lock of its own, which a child forked while another thread converted would find held
// for ever. Nothing else is taken while it is held.
// Lock order (docs/locking.md): "clock lock".
KzSpinLock g_clock_lock{};

// The local time as asctime_s gives it, without its trailing white space; false when unreadable.
bool read_timestamp(char (&text)[kTimestampSize]) {
    bool read;
    {
        core::SpinGuard hold(g_clock_lock);
        read = os::local_time_text(text, sizeof text);
    }
    if (!read) return false;
    text[sizeof text - 1] = 0;
    size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '\r' ||
                     text[n - 1] == '\t'))
        text[--n] = 0;
    return n != 0;
}

// %d of value, at the end of text.
const char *decimal_text(char (&text)[kArgumentTextSize], int32_t value) {
    char *p = text + sizeof text;
    *--p = 0;
    uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
    do {
        *--p = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) *--p = '-';
    return p;
}

// One <arg> per name, values from the tag/value pairs; a word in a tag position that is not a tag
// ends the pairs, and that name and the rest get empty values. Nothing is read for a message
// without names.
void write_arguments(KzXmlFile *file, const char *const *names, va_list args) {
    bool listed = true;
    char text[kArgumentTextSize];
    for (const char *const *name = names; *name; ++name) {
        const char *value = "";
        uint32_t tag = listed ? va_arg(args, uint32_t) : 0;
        if (listed && !is_tag(tag)) listed = false;
        if (listed) {
            if (tag == KZ_LOG_ARG_POINTER) {
                __KzSnprintf(text, sizeof text, "0x%p", va_arg(args, void *));
                value = text;
            } else if (tag == KZ_LOG_ARG_INTEGER) {
                value = decimal_text(text, va_arg(args, int32_t));
            } else {
                const char *string = va_arg(args, const char *);
                value = string ? string : "";
            }
        }
        __KzXMLStartWritingOpeningTag(file, "arg");
        __KzXMLWriteStringAttribute(file, "name", *name);
        __KzXMLFinishWritingOpeningTag(file);
        __KzXMLWriteStringValue(file, value);
        __KzXMLAppendClosingTag(file, "arg");
    }
}

// The message element; the caller holds the file.
void write_element(KzXmlFile *file, const MessageEntry &entry, const char *type_name,
                   int32_t severity, int32_t hide, const char *timestamp, va_list args) {
    __KzXMLStartWritingOpeningTag(file, "msg");
    __KzXMLWriteIntegerAttribute(file, "id", g_sequence.fetch_add(1, std::memory_order_relaxed));
    if ((entry.flags & KZ_LOG_FLAG_NO_DISPLAY) || hide)
        __KzXMLWriteStringAttribute(file, "display", "false");
    // A released source has no name left; its messages carry an empty one.
    const char *source = g_sources[entry.source].load(std::memory_order_acquire);
    __KzXMLWriteStringAttribute(file, "source", source ? source : "");
    __KzXMLFinishWritingOpeningTag(file);
    __KzXMLWriteStringElement(file, "type", type_name);
    static constexpr const char *kSeverities[] = {"ERROR", "WARNING", "INFO"};
    char number[16];
    const char *severity_text = number;
    if (severity >= 0 && severity <= 2)
        severity_text = kSeverities[severity];
    else
        __KzSnprintf(number, sizeof number, "%d", severity);
    __KzXMLWriteStringElement(file, "severity", severity_text);
    if (timestamp) __KzXMLWriteStringElement(file, "timestamp", timestamp);
    if (entry.flags & KZ_LOG_FLAG_FREE_FORM) {
        const char *format = va_arg(args, const char *);
        __KzXMLWriteCommentV(file, format, args);
    } else {
        write_arguments(file, entry.argument_names, args);
    }
    __KzXMLWriteClosingTag(file, "msg");
}

// A message that is not (or not yet) in the table goes in as a comment. Its first argument is a
// format, unless it is a tag (or the 0 of a message without arguments): a typed call under an
// unregistered id, which must not be used as one. Only the low 32 bits are compared, as a tag
// passed to the variable arguments fills no more.
void write_unregistered(KzXmlFile *file, uint32_t id, va_list args) {
    const void *first = va_arg(args, const void *);
    uint32_t word = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(first));
    if (word == 0 || is_tag(word))
        __KzXMLWriteComment(file, "Message with unregistered id %u", id);
    else
        __KzXMLWriteCommentV(file, static_cast<const char *>(first), args);
}

// One message into the file; the caller is in flight. 1 when it reached the file whole.
int32_t write_message(KzXmlFile *file, int32_t severity, uint32_t id, int32_t hide,
                      const char *timestamp, va_list args) {
    __KzXMLAcquireFile(file);
    const MessageEntry *entry = nullptr;
    const char *type_name = nullptr;
    if (id < static_cast<uint32_t>(handed_out(g_message_count, kMaxMessages))) {
        entry = &g_messages[id];
        type_name = entry->type_name.load(std::memory_order_acquire);
    }
    if (!type_name || entry->source >= handed_out(g_source_count, kMaxSources)) {
        write_unregistered(file, id, args);
    } else if (entry->flags & KZ_LOG_FLAG_AS_COMMENT) {
        const char *format = va_arg(args, const char *);
        __KzXMLWriteCommentV(file, format, args);
    } else {
        write_element(file, *entry, type_name, severity, hide, timestamp, args);
    }
    return xml::release(file) ? 1 : 0;
}

int32_t log_message(int32_t severity, uint32_t id, int32_t hide, va_list args) {
    char timestamp[kTimestampSize];
    bool has_time = read_timestamp(timestamp);
    // A second round only when this thread has just made the file (and a third when another
    // creation failed in between).
    for (int round = 0; round < 3; ++round) {
        {
            InFlight writer;
            if (KzXmlFile *file = g_log_file.load())
                return write_message(file, severity, id, hide, has_time ? timestamp : nullptr,
                                     args);
        }
        if (!make_default_log()) return 0;
    }
    return 0;
}

char *copy_text(const char *text) { return __KzStrdup(text); }

int32_t register_message(const KzLogMessageDesc *desc) {
    if (!desc || !desc->typeName || desc->source < 0 ||
        desc->source >= handed_out(g_source_count, kMaxSources)) {
        __KzLogInternal(KZ_LOG_ERROR, KZ_LOG_MSG_INTERNAL, 0,
                        "A valid message must be specified to register it with VEVO");
        return -1;
    }
    int32_t id = take_slot(g_message_count, kMaxMessages);
    if (id < 0) return -1;
    char *type_name = copy_text(desc->typeName);
    size_t count = 0;
    if (desc->argumentNames)
        while (desc->argumentNames[count]) ++count;
    auto **names = static_cast<char **>(
        __KzMalloc(0, static_cast<uint32_t>((count + 1) * sizeof(char *)), 0));
    for (size_t i = 0; i < count; ++i) names[i] = copy_text(desc->argumentNames[i]);
    names[count] = nullptr;
    publish(id, type_name, names, desc->flags, desc->source);
    return id;
}

// The log file fork_prepare holds.
KzXmlFile *g_fork_file = nullptr;

}  // namespace

void fork_prepare() {
    core::take_guard(g_creation_guard);
    g_fork_file = g_log_file.load();
    if (g_fork_file) __KzXMLAcquireFile(g_fork_file);
    core::acquire_spin(g_clock_lock, core::native_tid());
}

void fork_parent() {
    core::release_spin(g_clock_lock);
    if (g_fork_file) xml::release(g_fork_file);
    g_fork_file = nullptr;
    core::release_guard(g_creation_guard);
}

// The child has one thread: writers counted in flight or preparing in the parent are gone, and
// what is read and replaced here has no other reader.
void fork_child() {
    core::release_spin(g_clock_lock);
    KzXmlFile *inherited = g_fork_file;
    g_fork_file = nullptr;
    if (inherited) xml::release(inherited);
    for (auto &writers : g_in_flight) writers.store(0);
    for (auto &slot : g_preparing) slot.store(0);
    g_log_file.store(nullptr);
    core::release_guard(g_creation_guard);
    // Allocation after the guard is given back, as for every creation. Without a sub-allocator
    // there is no log yet and none can be made until the child initialises one: its first message
    // then names the child's log (make_default_log).
    if (!memory::initialised()) {
        g_child_unnamed.store(1);
        return;
    }
    // An allocation may log (a periodic status dump): such a message must not make a log before
    // the child's log has its name, so it is dropped and counted, as during any creation.
    char *own, *tool_copy;
    {
        Preparing mark(core::native_tid());
        const char *path = inherited ? xml::path_of(inherited) : g_child_path.load();
        own = child_log_path(path ? path : "kzlog.log", os::process_id());
        const char *tool = g_tool_name.load();
        tool_copy = __KzStrdup(tool ? tool : kLibrarySource);
    }
    __KzFree(g_child_path.exchange(own));
    __KzFree(g_child_tool.exchange(tool_copy));
    // The child's copy of the stream is let go without the C library's fclose: fclose frees
    // through malloc, which in a child handler may be a preloaded allocator whose own child
    // handler has not released its locks yet (the heap tracker's). The log file has no run-time
    // buffer, so nothing of the parent's is written twice.
    xml::abandon(inherited);
}

// The descriptions stay in static storage: start-up runs before the tool initialises the
// sub-allocator, so nothing here may allocate.
bool register_builtin_messages() {
    uint32_t ids[core::kBuiltinCount];
    for (size_t i = 0; i < core::kBuiltinCount; ++i) {
        int32_t id = take_slot(g_message_count, kMaxMessages);
        if (id < 0) return false;
        publish(id, kBuiltins[i].type_name, kBuiltins[i].argument_names, kBuiltins[i].flags, 0);
        ids[i] = static_cast<uint32_t>(id);
    }
    core::set_builtin_ids(ids);
    return true;
}

}  // namespace kz::log

using namespace kz::log;

extern "C" {

KZ_EXPORT int32_t KZ_CALL __KzCreateLogger(const char *toolName, const char *path,
                                           int32_t append) {
    return create_log(toolName, path, append, false);
}

KZ_EXPORT int32_t KZ_CALL __KzGetLoggerHandle(const char *name) {
    if (!name || !g_logger_exists.load(std::memory_order_acquire)) return -1;
    int32_t handle = take_slot(g_source_count, kMaxSources);
    if (handle < 0) return -1;
    g_sources[handle].store(copy_text(name), std::memory_order_release);
    return handle;
}

KZ_EXPORT int32_t KZ_CALL __KzReleaseLoggerHandle(int32_t handle, const char *name) {
    if (!g_log_file.load() || !name || handle <= 0 ||
        handle >= handed_out(g_source_count, kMaxSources))
        return 0;
    const char *stored = g_sources[handle].load(std::memory_order_acquire);
    if (!stored || std::strncmp(name, stored, std::strlen(stored)) != 0) return 0;
    if (!g_sources[handle].compare_exchange_strong(stored, nullptr)) return 0;
    __KzFree(const_cast<char *>(stored));
    return 1;
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterLogMessage2(const KzLogMessageDesc *desc) {
    return register_message(desc);
}

KZ_EXPORT int32_t KZ_CALL __KzRegisterLogMessage(const KzLogMessageDesc *desc) {
    return register_message(desc);
}

KZ_EXPORT int32_t KZ_CALL __KzLogInternal(int32_t severity, uint32_t messageId,
                                          int32_t hideFromDisplay, ...) {
    va_list args;
    va_start(args, hideFromDisplay);
    int32_t result = log_message(severity, messageId, hideFromDisplay, args);
    va_end(args);
    return result;
}

KZ_EXPORT void KZ_CALL __KzCloseLogger(void) {
    InFlight writer;
    KzXmlFile *file = g_log_file.load();
    if (!file) return;
    __KzXMLAcquireFile(file);
    __KzXMLWriteClosingTag(file, "log");
    __KzXMLReleaseFile(file);
}

// Besides a stream that stopped working, a log whose file was deleted or replaced under it is
// made again at its path, with a header and a root element of its own.
KZ_EXPORT int32_t KZ_CALL __KzReopenLogger(void) {
    InFlight writer;
    KzXmlFile *file = g_log_file.load();
    if (!kz::core::started() || !file) return 0;
    __KzXMLAcquireFile(file);
    bool fresh = false;
    int32_t result = kz::xml::reopen(file, true, fresh);
    if (result && fresh) {
        const char *tool_name = g_tool_name.load();
        write_root(file, tool_name ? tool_name : kLibrarySource);
    }
    if (!kz::xml::release(file)) result = 0;
    return result;
}

}  // extern "C"
