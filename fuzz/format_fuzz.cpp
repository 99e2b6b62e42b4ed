// SPDX-License-Identifier: Apache-2.0
// printf formats built from the fuzz bytes (literal text and directives: flags, widths and
// precisions in digits or *, size prefixes, conversions, unknown conversions), with arguments of
// exactly the types the directives read. For the 8-bit and the 16-bit print:
// - the result is the same with no buffer, with a buffer large enough, and with any smaller one;
// - a large enough buffer receives exactly `result` units and a terminator;
// - a smaller buffer of n holds the first n - 1 of those units and a terminator at n - 1;
// - a formatting error (-1) is -1 for every capacity and still leaves the buffer terminated;
// - nothing is written past the capacity (guard units and AddressSanitizer);
// - __KzFprintf writes the same bytes and returns the same result.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

class Bytes {
public:
    Bytes(const uint8_t *data, size_t size) : p_(data), end_(data + size) {}
    bool empty() const { return p_ == end_; }
    uint8_t byte() { return p_ < end_ ? *p_++ : 0; }
    uint64_t word(int n) {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }

private:
    const uint8_t *p_, *end_;
};

struct Arg {
    enum Kind { kInt, kLong, kLongLong, kDouble, kLongDouble, kNarrow, kWide, kPointer };
    explicit Arg(Kind k) : kind(k) {}
    Kind kind;
    int64_t integer = 0;
    double real = 0;
    bool null = false;
    std::string narrow;
    std::u16string wide;
};

struct Size {
    const char *text;
    char length;  // the last of h and l
    bool wide64, native, wide, long_double;
};
const Size kSizes[] = {
    {"", 0, false, false, false, false},    {"h", 'h', false, false, false, false},
    {"hh", 'h', false, false, false, false}, {"l", 'l', false, false, false, false},
    {"ll", 0, true, false, false, false},    {"I64", 0, true, false, false, false},
    {"j", 0, true, false, false, false},     {"I32", 0, false, false, false, false},
    {"I", 0, false, true, false, false},     {"z", 0, false, true, false, false},
    {"t", 0, false, true, false, false},     {"w", 0, false, false, true, false},
    {"L", 0, false, false, false, true},     {"F", 0, false, false, false, false},
    {"N", 0, false, false, false, false},    {"lh", 'h', false, false, false, false},
    {"hl", 'l', false, false, false, false}, {"hw", 'h', false, false, true, false},
};
const char kConversions[] = "diouxXdiuxcCsSpeEfgGaAeEfgGkyZ%n";

constexpr size_t kMaxArgs = 3;

// Appends one directive and the arguments it reads; false when it would need too many.
bool directive(Bytes &in, bool wide_api, std::string &whole, std::vector<Arg> &args) {
    std::string format;
    uint8_t flags = in.byte(), w = in.byte(), p = in.byte();
    const Size &size = kSizes[in.byte() % (sizeof kSizes / sizeof kSizes[0])];
    char conversion = kConversions[in.byte() % (sizeof kConversions - 1)];
    // After a pointer-sized prefix that ends the directive early, a '%' would open a new one.
    if (size.native && conversion == '%') conversion = 'k';
    std::vector<Arg> reads;
    format += '%';
    for (int i = 0; i < 5; ++i)
        if (flags & (1 << i)) format += "-+ 0#"[i];
    if (w >= 150 && w < 200) {
        format += '*';
        reads.emplace_back(Arg::kInt);
    } else if (w >= 100) {
        format += std::to_string(w < 150 ? w - 100 : (w - 200) * 37);
    }
    if (p >= 140 && p < 170) {
        format += ".*";
        reads.emplace_back(Arg::kInt);
    } else if (p >= 100) {
        format += '.';
        if (p < 130) format += std::to_string(p - 100);
        else if (p >= 170) format += std::to_string((p - 170) * 13);
    }
    format += size.text;
    format += conversion;
    bool integer = std::strchr("diouxX", conversion) != nullptr;
    // A pointer-sized prefix before anything but an integer conversion ends the directive there.
    bool value = size.native ? integer : std::strchr("cCsSpeEfgGaA", conversion) || integer;
    if (value) {
        Arg a(Arg::kInt);
        if (integer) {
            a.kind = size.wide64 ? Arg::kLongLong : (size.native || size.length == 'l') ? Arg::kLong
                                                                                        : Arg::kInt;
        } else if (conversion == 's' || conversion == 'S') {
            bool wide = size.wide || size.length == 'l' ||
                        (size.length != 'h' && (conversion == 'S') != wide_api);
            a.kind = wide ? Arg::kWide : Arg::kNarrow;
        } else if (conversion == 'p') {
            a.kind = Arg::kPointer;
        } else if (conversion != 'c' && conversion != 'C') {
            a.kind = size.long_double ? Arg::kLongDouble : Arg::kDouble;
        }
        reads.push_back(a);
    }
    if (args.size() + reads.size() > kMaxArgs) return false;
    whole += format;
    for (Arg &a : reads) {
        switch (a.kind) {
            case Arg::kInt: a.integer = static_cast<int32_t>(in.word(4)); break;
            case Arg::kDouble: case Arg::kLongDouble: {
                uint64_t bits = in.word(8);
                std::memcpy(&a.real, &bits, sizeof bits);
                break;
            }
            case Arg::kNarrow: case Arg::kWide: {
                uint8_t length = in.byte();
                a.null = length == 255;
                for (int i = 0; !a.null && i < length % 40; ++i) {
                    if (a.kind == Arg::kNarrow) {
                        char c = static_cast<char>(in.byte());
                        a.narrow += c ? c : 'z';
                    } else {
                        char16_t c = static_cast<char16_t>(in.word(2));
                        a.wide += c ? c : u'z';
                    }
                }
                break;
            }
            default: a.integer = static_cast<int64_t>(in.word(8)); break;
        }
        args.push_back(a);
    }
    return true;
}

// Calls f with the arguments as the C types the directives read. Each sequence of types is a
// function of its own; they carry no coverage, so that the corpus is chosen by the formatter's.
#if defined(__clang__)
#define KZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))
#else
#define KZ_NO_COVERAGE
#endif
template <class F, class... Passed>
KZ_NO_COVERAGE int with_args(const std::vector<Arg> &args, F &&f, Passed... passed) {
    constexpr size_t kDone = sizeof...(Passed);
    if constexpr (kDone < kMaxArgs) {
        if (kDone < args.size()) {
            const Arg &a = args[kDone];
            switch (a.kind) {
                case Arg::kInt: return with_args(args, f, passed..., static_cast<int>(a.integer));
                case Arg::kLong: return with_args(args, f, passed..., static_cast<long>(a.integer));
                case Arg::kLongLong:
                    return with_args(args, f, passed..., static_cast<long long>(a.integer));
                case Arg::kDouble: return with_args(args, f, passed..., a.real);
                case Arg::kLongDouble:
                    return with_args(args, f, passed..., static_cast<long double>(a.real));
                case Arg::kNarrow:
                    return with_args(args, f, passed..., a.null ? nullptr : a.narrow.c_str());
                case Arg::kWide:
                    return with_args(args, f, passed...,
                                     a.null ? nullptr : reinterpret_cast<const KzWideChar *>(a.wide.c_str()));
                default:
                    return with_args(args, f, passed...,
                                     reinterpret_cast<void *>(static_cast<uintptr_t>(a.integer)));
            }
        }
    }
    return f(passed...);
}

template <class Char>
void check(const std::basic_string<Char> &format, const std::vector<Arg> &args, uint8_t cut) {
    auto print = [&](Char *buffer, size_t n) {
        return with_args(args, [&](auto... a) KZ_NO_COVERAGE {
            if constexpr (sizeof(Char) == 1) return __KzSnprintf(buffer, n, format.c_str(), a...);
            else return __KzSCnprintf(buffer, n, format.c_str(), a...);
        });
    };
    const Char kGuard = static_cast<Char>(0x5A);
    const size_t kGuards = 4;
    int length = print(nullptr, 0);
    if (length < -1) __builtin_trap();
    // A large enough buffer (a formatting error: any buffer); an output too long to hold is only
    // measured and cut.
    const size_t kMaxHeld = size_t{1} << 20;
    bool held = length < 0 || static_cast<size_t>(length) < kMaxHeld;
    size_t big = length < 0 ? 64 : held ? static_cast<size_t>(length) + 1 : 1;
    std::vector<Char> full(big + kGuards, kGuard);
    if (print(full.data(), big) != length) __builtin_trap();
    for (size_t i = big; i < full.size(); ++i)
        if (full[i] != kGuard) __builtin_trap();
    if (held && length >= 0 && full[static_cast<size_t>(length)] != 0) __builtin_trap();
    if (length < 0 && std::find(full.begin(), full.begin() + big, Char(0)) == full.begin() + big)
        __builtin_trap();
    // A smaller one: the prefix and a terminator.
    size_t n = length > 0 ? 1 + cut % std::min(static_cast<size_t>(length), size_t{4096}) : 1;
    std::vector<Char> part(n + kGuards, kGuard);
    if (print(part.data(), n) != length) __builtin_trap();
    for (size_t i = n; i < part.size(); ++i)
        if (part[i] != kGuard) __builtin_trap();
    if (part[n - 1] != 0) __builtin_trap();
    if (held && length >= 0 && std::memcmp(part.data(), full.data(), (n - 1) * sizeof(Char)) != 0)
        __builtin_trap();
    if (!held) return;
    // The stream form of the 8-bit print writes the same bytes.
    // (Not when a field is too large to write out: the stream would receive gigabytes.)
    bool small_fields = true;
    for (const Arg &a : args)
        if (a.kind == Arg::kInt && (a.integer > (1 << 20) || a.integer < -(1 << 20))) small_fields = false;
    if constexpr (sizeof(Char) == 1) {
        if (!small_fields) return;
        char *text = nullptr;
        size_t text_size = 0;
        FILE *stream = open_memstream(&text, &text_size);
        if (!stream) return;
        int written = with_args(args, [&](auto... a) KZ_NO_COVERAGE {
            return __KzFprintf(stream, format.c_str(), a...);
        });
        std::fclose(stream);
        if (written != length) __builtin_trap();
        if (length >= 0 && (text_size != static_cast<size_t>(length) ||
                            std::memcmp(text, full.data(), text_size) != 0))
            __builtin_trap();
        std::free(text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kz_fuzz::start("format");
    Bytes in(data, size);
    uint8_t mode = in.byte();
    bool wide_api = mode & 1;
    std::string format;
    std::vector<Arg> args;
    for (int pieces = 0; pieces < 48 && !in.empty(); ++pieces) {
        uint8_t b = in.byte();
        if (b == '%') {
            if (!directive(in, wide_api, format, args)) break;
        } else if (b == 0xFF) {
            format += "%%";
        } else if (b) {
            format += static_cast<char>(b);
        }
    }
    if (wide_api) {
        // The 16-bit format holds the same characters, one unit each.
        std::basic_string<KzWideChar> wide(format.begin(), format.end());
        for (auto &c : wide) c = static_cast<KzWideChar>(static_cast<unsigned char>(c));
        check(wide, args, in.byte());
    } else {
        check(format, args, in.byte());
    }
    return 0;
}
