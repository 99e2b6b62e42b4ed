// SPDX-License-Identifier: Apache-2.0
// kz_channel_ctl: sends commands to a running tool through its command channel, as
// docs/command_channel.md describes the channel. It is the channel's other end and links nothing
// of the library.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "peer.h"
#include "tool_command_line.h"

namespace {

// The channel's layout.
constexpr char kFileName[] = "tvqcmds.dat";
constexpr uint32_t kRegionBytes = 2708;
constexpr uint32_t kReadyOffset = 0;
constexpr uint32_t kCountOffset = 4;
constexpr uint32_t kRecordsOffset = 8;
constexpr int kSlots = 5;
constexpr uint32_t kRecordBytes = 540;
constexpr uint32_t kPayloadBytes = 520;

// Exit codes a script can test.
enum Exit {
    kSent = 0,
    kUsage = 1,
    kMissingFile = 2,
    kStaleFile = 3,
    kLockBusy = 4,
    kRegionFull = 5,
    kSystemError = 6,
    kLive = 7,
};

const char kHelp[] =
    "usage: kz_channel_ctl [options] DIRECTORY [RECORD...]\n"
    "\n"
    "Sends command records to the tool whose command file \"tvqcmds.dat\" is in DIRECTORY:\n"
    "reads the names of its region and event from the file, takes the lock on byte 0 of the\n"
    "file, appends the records after the pending ones, releases the lock and signals the event.\n"
    "All records go in or none do. With no RECORD it only signals the event.\n"
    "\n"
    "RECORD is CODE[,ARG1[,ARG2[,ARG3[,ARG4[,PAYLOAD]]]]]: numbers in decimal or 0x hex, 32 bits\n"
    "each (missing ones are 0); PAYLOAD is the rest of the text, at most 519 bytes, sent\n"
    "zero-terminated and zero-padded to 520 bytes.\n"
    "\n"
    "options:\n"
    "  --pid N          the file must name process N's region and event\n"
    "  --lock-wait MS   how long to retry a busy lock, and a channel that its tool is still\n"
    "                   setting up (every 5 ms; default 2000)\n"
    "  --hold MS        keep the lock MS ms after writing, and signal while holding it\n"
    "  --no-signal      write the records but do not signal the event\n"
    "  --set-count N    store N as the pending count after writing (any value: for testing a\n"
    "                   tool's defences against a broken controller)\n"
    "  --soak N         send N records with the first RECORD's code and ARG1 = 0..N-1, in bursts\n"
    "                   of 1 to 5 as room allows, signalling after each burst\n"
    "  --status         print the region's ready flag and count; send nothing\n"
    "  --clean          remove the command file, and the region and event its process left, of\n"
    "                   a tool that has ended; send nothing\n"
    "  -h, -help, --help  this text\n"
    "  --version        the version\n"
    "\n"
    "exit status: 0 done; 1 usage; 2 no command file; 3 stale or malformed file (no such\n"
    "region or event, not ready, its process has ended or its number now belongs to a newer\n"
    "process, or not the --pid); 4 lock still busy after the wait; 5 region full (nothing\n"
    "written); 6 other system error; 7 --clean found a live channel and removed nothing.\n";

struct Record {
    uint32_t words[5] = {};
    std::string payload;
};

struct Options {
    std::string directory;
    std::vector<Record> records;
    bool have_pid = false;
    uint32_t pid = 0;
    uint32_t lock_wait_ms = 2000;
    uint32_t hold_ms = 0;
    bool signal = true;
    bool set_count = false;
    int32_t count_value = 0;
    uint32_t soak = 0;
    bool status = false;
    bool clean = false;
};

int fail(int code, const char *format, const char *detail = "") {
    std::fprintf(stderr, "kz_channel_ctl: ");
    std::fprintf(stderr, format, detail);
    std::fprintf(stderr, "\n");
    return code;
}

bool parse_number(const char *text, uint64_t limit, uint64_t &out, bool allow_negative = false) {
    if (!*text) return false;
    errno = 0;
    char *end = nullptr;
    if (allow_negative && *text == '-') {
        long long value = std::strtoll(text, &end, 0);
        if (errno || *end || value < INT32_MIN) return false;
        out = static_cast<uint64_t>(value);
        return true;
    }
    if (*text == '-' || *text == '+') return false;
    unsigned long long value = std::strtoull(text, &end, 0);
    if (errno || *end || value > limit) return false;
    out = value;
    return true;
}

bool parse_record(const char *text, Record &record) {
    std::string rest = text;
    for (int i = 0; i < 5; ++i) {
        size_t comma = rest.find(',');
        std::string field = rest.substr(0, comma);
        uint64_t value = 0;
        if (!parse_number(field.c_str(), UINT32_MAX, value)) return false;
        record.words[i] = static_cast<uint32_t>(value);
        if (comma == std::string::npos) return true;
        rest = rest.substr(comma + 1);
        if (i == 4) {
            record.payload = rest;
            return rest.size() < kPayloadBytes;
        }
    }
    return true;
}

int parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        uint64_t value = 0;
        auto number = [&](uint64_t limit, bool negative = false) {
            if (i + 1 >= argc || !parse_number(argv[i + 1], limit, value, negative)) return false;
            ++i;
            return true;
        };
        if (kz_tools::asks_help(argv[i])) {
            std::fputs(kHelp, stdout);
            return -1;
        } else if (kz_tools::asks_version(argv[i])) {
            kz_tools::print_version("kz_channel_ctl");
            return -1;
        } else if (arg == "--pid") {
            if (!number(UINT32_MAX)) return fail(kUsage, "--pid needs a process number");
            o.have_pid = true;
            o.pid = static_cast<uint32_t>(value);
        } else if (arg == "--lock-wait") {
            if (!number(3600000)) return fail(kUsage, "--lock-wait needs milliseconds");
            o.lock_wait_ms = static_cast<uint32_t>(value);
        } else if (arg == "--hold") {
            if (!number(3600000)) return fail(kUsage, "--hold needs milliseconds");
            o.hold_ms = static_cast<uint32_t>(value);
        } else if (arg == "--no-signal") {
            o.signal = false;
        } else if (arg == "--set-count") {
            if (!number(INT32_MAX, true)) return fail(kUsage, "--set-count needs a 32-bit number");
            o.set_count = true;
            o.count_value = static_cast<int32_t>(static_cast<uint32_t>(value));
        } else if (arg == "--soak") {
            if (!number(UINT32_MAX) || value == 0) return fail(kUsage, "--soak needs a count");
            o.soak = static_cast<uint32_t>(value);
        } else if (arg == "--clean") {
            o.clean = true;
        } else if (arg == "--status") {
            o.status = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            return fail(kUsage, "unknown option %s (try --help)", argv[i]);
        } else if (o.directory.empty()) {
            o.directory = arg;
        } else {
            Record record;
            if (!parse_record(argv[i], record))
                return fail(kUsage, "bad record %s (CODE[,ARG1..ARG4[,PAYLOAD]])", argv[i]);
            o.records.push_back(record);
        }
    }
    if (o.directory.empty()) return fail(kUsage, "no directory given (try --help)");
    if (o.soak && o.records.empty()) return fail(kUsage, "--soak needs a RECORD for its code");
    return kSent;
}

// The names the file holds: "TVQCmdShm<pid>" and "TVQCmdEvent<pid>", each zero-terminated, both
// with the same decimal number.
bool parse_names(const char *bytes, int length, std::string &region, std::string &event,
                 uint32_t &pid) {
    const char *end = bytes + length;
    const char *first_end = static_cast<const char *>(std::memchr(bytes, 0, length));
    if (!first_end) return false;
    const char *second = first_end + 1;
    const char *second_end = static_cast<const char *>(std::memchr(second, 0, end - second));
    if (!second_end) return false;
    region.assign(bytes, first_end);
    event.assign(second, second_end);
    auto number_after = [](const std::string &name, const char *prefix, std::string &digits) {
        size_t n = std::strlen(prefix);
        if (name.compare(0, n, prefix) != 0 || name.size() == n || name.size() > n + 10)
            return false;
        digits = name.substr(n);
        return digits.find_first_not_of("0123456789") == std::string::npos;
    };
    std::string a, b;
    if (!number_after(region, "TVQCmdShm", a) || !number_after(event, "TVQCmdEvent", b) || a != b)
        return false;
    pid = static_cast<uint32_t>(std::strtoul(a.c_str(), nullptr, 10));
    return true;
}

int32_t read_word(const uint8_t *view, uint32_t offset) {
    int32_t value;
    std::memcpy(&value, view + offset, sizeof value);
    return value;
}
void write_word(uint8_t *view, uint32_t offset, int32_t value) {
    std::memcpy(view + offset, &value, sizeof value);
}

void write_record(uint8_t *view, int slot, const Record &record) {
    uint8_t *at = view + kRecordsOffset + static_cast<uint32_t>(slot) * kRecordBytes;
    std::memcpy(at, record.words, sizeof record.words);
    std::memset(at + 20, 0, kPayloadBytes);
    std::memcpy(at + 20, record.payload.data(), record.payload.size());
}

// Takes the lock, retrying for the allowed time.
bool lock_within(void *file, uint32_t wait_ms) {
    uint64_t deadline = peer::now_ms() + wait_ms;
    for (;;) {
        if (peer::try_lock(file)) return true;
        if (peer::now_ms() >= deadline) return false;
        peer::sleep_ms(5);
    }
}

// The pending count as a controller may trust it: a broken value counts as a full region.
int pending(const uint8_t *view) {
    int32_t count = read_word(view, kCountOffset);
    return count < 0 ? 0 : count > kSlots ? kSlots : count;
}

// The process that wrote the file is still there: its number names a process, and not one that
// started after the file was written (the number given again after the writer ended).
bool writer_alive(void *file, uint32_t pid) {
    return !peer::process_gone(pid) && !peer::started_after(pid, file);
}

struct Channel {
    std::string region_name, event_name;
    uint32_t pid = 0;
    bool stale = false;  // the names were read and their process has ended
    void *file = nullptr;
    void *region = nullptr;
    uint8_t *view = nullptr;
    void *event = nullptr;
    // Closes region and event (kept: the file), for another look at the file.
    void close_objects() {
        if (view) peer::close_region(region, view, kRegionBytes);
        if (event) peer::close_event(event);
        region = event = nullptr;
        view = nullptr;
    }
    ~Channel() {
        close_objects();
        if (file) peer::close_file(file);
    }
};

// One look at an open command file: its names, its process, its region and event, and (unless
// only the status is asked for) the region's ready flag. What it finds may be a tool that is
// still setting its channel up: the file is made before the names are written (kNoNames), and
// the names are written under the file's lock, which the tool keeps until the region is ready
// (kNotSetUp).
constexpr int kNoNames = -1, kNotSetUp = -2;
int look(const Options &o, Channel &c, const std::string &path, bool last) {
    char bytes[64];
    int length = peer::read_file(c.file, bytes, sizeof bytes);
    std::string region_name, event_name;
    uint32_t pid = 0;
    if (length < 0) return fail(kSystemError, "cannot read %s", path.c_str());
    if (!parse_names(bytes, length, region_name, event_name, pid))
        return last ? fail(kStaleFile, "%s does not hold a region and an event name", path.c_str())
                    : kNoNames;
    if (o.have_pid && pid != o.pid)
        return fail(kStaleFile, "the command file belongs to process %s", std::to_string(pid).c_str());
    c.region_name = region_name;
    c.event_name = event_name;
    c.pid = pid;
    if (!writer_alive(c.file, pid)) {
        c.stale = true;
        return fail(kStaleFile, "process %s, which wrote the command file, has ended",
                    std::to_string(pid).c_str());
    }
    c.view = peer::open_region(region_name.c_str(), kRegionBytes, &c.region);
    if (!c.view)
        return last ? fail(kStaleFile, "no region %s: the command file is stale",
                           region_name.c_str())
                    : kNotSetUp;
    c.event = peer::open_event(event_name.c_str());
    if (!c.event)
        return last ? fail(kStaleFile, "no event %s: the command file is stale", event_name.c_str())
                    : kNotSetUp;
    if (!o.status && read_word(c.view, kReadyOffset) != 1)
        return last ? fail(kStaleFile, "the region is not ready%s") : kNotSetUp;
    return kSent;
}

// Opens the channel, looking again every 5 ms for up to the lock wait while the file may belong
// to a tool that is still setting it up: while it has no names yet, or while its lock is held.
// A free lock behind the names means the setup is over, and the next look is the last.
int open_channel(const Options &o, Channel &c) {
    std::string path = o.directory;
    if (path.back() != '/' && path.back() != '\\') path += peer::kSeparator;
    path += kFileName;
    const char *error = "";
    switch (peer::open_file(path.c_str(), &c.file, &error)) {
    case peer::FileOpen::kOk: break;
    case peer::FileOpen::kMissing:
        return fail(kMissingFile, "no command file at %s", path.c_str());
    case peer::FileOpen::kError:
        std::fprintf(stderr, "kz_channel_ctl: cannot open %s: %s\n", path.c_str(), error);
        return kSystemError;
    }
    const uint64_t deadline = peer::now_ms() + o.lock_wait_ms;
    for (;;) {
        int code = look(o, c, path, peer::now_ms() >= deadline);
        if (code >= 0) return code;
        c.close_objects();
        if (code == kNotSetUp && peer::try_lock(c.file)) {
            peer::unlock(c.file);
            return look(o, c, path, true);
        }
        peer::sleep_ms(5);
    }
}

int busy(const Options &o) {
    std::fprintf(stderr, "kz_channel_ctl: the channel's lock is still held after %u ms\n",
                 o.lock_wait_ms);
    return kLockBusy;
}

// Sends o.soak numbered records, as many per burst as there is room for, up to 1..5 in turn.
int soak(const Options &o, Channel &c) {
    Record record = o.records.front();
    uint32_t sent = 0;
    uint64_t progress_at = peer::now_ms();
    for (uint32_t burst = 0; sent < o.soak; ++burst) {
        if (!lock_within(c.file, o.lock_wait_ms)) return busy(o);
        int count = pending(c.view);
        int room = kSlots - count;
        int want = static_cast<int>(1 + burst % kSlots);
        int n = room < want ? room : want;
        if (o.soak - sent < static_cast<uint32_t>(n)) n = static_cast<int>(o.soak - sent);
        for (int i = 0; i < n; ++i) {
            record.words[1] = sent + static_cast<uint32_t>(i);
            write_record(c.view, count + i, record);
        }
        write_word(c.view, kCountOffset, count + n);
        peer::unlock(c.file);
        peer::set_event(c.event);
        if (n > 0) {
            sent += static_cast<uint32_t>(n);
            progress_at = peer::now_ms();
        } else if (peer::now_ms() - progress_at > 10000) {
            return fail(kRegionFull, "the tool took no records for 10 s (%s sent)",
                        std::to_string(sent).c_str());
        } else {
            peer::sleep_ms(1);
        }
    }
    return kSent;
}

// Removes what a tool that has ended left in the directory: its command file and, where named
// objects outlive their process, its region and event. A live channel is left alone.
int clean(const Options &o) {
    Channel c;
    int code = open_channel(o, c);
    std::string path = o.directory;
    if (path.back() != '/' && path.back() != '\\') path += peer::kSeparator;
    path += kFileName;
    if (code == kSent) {
        std::fprintf(stderr, "kz_channel_ctl: the channel of process %u is live: nothing removed\n",
                     c.pid);
        return kLive;
    }
    if (code != kStaleFile) return code;
    if (c.stale) peer::remove_objects(c.region_name.c_str(), c.event_name.c_str());
    c.close_objects();
    peer::close_file(c.file);
    c.file = nullptr;
    if (!peer::remove_file(path.c_str())) return fail(kSystemError, "cannot remove %s", path.c_str());
    std::printf("removed %s\n", path.c_str());
    return kSent;
}

int run(const Options &o) {
    if (o.clean) return clean(o);
    Channel c;
    if (int code = open_channel(o, c)) return code;
    if (o.status) {
        std::printf("ready %d count %d\n", read_word(c.view, kReadyOffset),
                    read_word(c.view, kCountOffset));
        return kSent;
    }
    if (o.soak) return soak(o, c);
    if (!o.records.empty() || o.set_count) {
        if (!lock_within(c.file, o.lock_wait_ms)) return busy(o);
        int count = pending(c.view);
        if (read_word(c.view, kCountOffset) > kSlots ||
            count + static_cast<int>(o.records.size()) > kSlots) {
            peer::unlock(c.file);
            std::fprintf(stderr,
                         "kz_channel_ctl: region full: %d of %d slots pending, %zu more do not "
                         "fit\n",
                         count, kSlots, o.records.size());
            return kRegionFull;
        }
        for (size_t i = 0; i < o.records.size(); ++i)
            write_record(c.view, count + static_cast<int>(i), o.records[i]);
        write_word(c.view, kCountOffset,
                   o.set_count ? o.count_value : count + static_cast<int>(o.records.size()));
        if (o.hold_ms) {
            if (o.signal) peer::set_event(c.event);
            peer::sleep_ms(o.hold_ms);
            peer::unlock(c.file);
            return kSent;
        }
        peer::unlock(c.file);
    }
    if (o.signal && !peer::set_event(c.event)) return fail(kSystemError, "cannot signal the event%s");
    // The tool may have been killed while the records went in: say so rather than done.
    if (!writer_alive(c.file, c.pid))
        return fail(kStaleFile, "process %s ended while the records were sent",
                    std::to_string(c.pid).c_str());
    return kSent;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    int code = parse(argc, argv, options);
    if (code < 0) return kSent;
    if (code != kSent) return code;
    return run(options);
}
