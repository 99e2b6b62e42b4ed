// printf with the Microsoft run-time library's conventions, for systems whose C library differs:
// %p is upper-case hex zero-padded to the pointer's width; %S, %hs, %ls and %ws pick 8- or 16-bit
// strings as _vsnprintf and _vsnwprintf do; I32/I64/I size prefixes; %n is refused. Numbers are
// formatted one conversion at a time by the C library, then widened for 16-bit output.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <type_traits>

#include "platform/os/os.h"

namespace kz::os {
namespace {

// Longest single converted field; a field that would be longer is a formatting error.
constexpr size_t kMaxField = 4096;

template <class Char>
class Sink {
public:
    using Unit = Char;
    Sink(Char *buffer, size_t n) : buffer_(buffer), n_(buffer ? n : 0) {}
    void put(Char c) {
        if (length_ < n_) buffer_[length_] = c;
        ++length_;
    }
    void repeat(Char c, size_t count) {
        while (count--) put(c);
    }
    // Terminator only when the output is shorter than the capacity, as _vsnprintf does.
    int finish() {
        if (length_ < n_) buffer_[length_] = 0;
        return length_ > 0x7FFFFFFF ? -1 : static_cast<int>(length_);
    }

private:
    Char *buffer_;
    size_t n_;
    size_t length_ = 0;
};

// Output to a stream, staged so that the stream sees a few large writes rather than one call per
// character; the count and the error report follow vfprintf.
class StreamSink {
public:
    using Unit = char;
    explicit StreamSink(std::FILE *stream) : stream_(stream) {}
    void put(char c) {
        if (used_ == sizeof stage_) drain();
        stage_[used_++] = c;
        ++length_;
    }
    void repeat(char c, size_t count) {
        while (count--) put(c);
    }
    int finish() {
        drain();
        return failed_ || length_ > 0x7FFFFFFF ? -1 : static_cast<int>(length_);
    }

private:
    void drain() {
        if (used_ && std::fwrite(stage_, 1, used_, stream_) != used_) failed_ = true;
        used_ = 0;
    }
    std::FILE *stream_;
    char stage_[512];
    size_t used_ = 0;
    size_t length_ = 0;
    bool failed_ = false;
};

struct Directive {
    bool left = false, zero = false;
    int width = -1, precision = -1;
    char flags[8] = {};
    enum Size { kDefault, kChar, kShort, kLong, kLongLong, kSizeT, kIntMax, kPtrDiff, kLongDouble,
                kWide, kNarrow } size = kDefault;
};

template <class Char>
int digits_value(const Char *&p) {
    int value = 0;
    while (*p >= '0' && *p <= '9') {
        if (value < 100000000) value = value * 10 + (*p - '0');
        ++p;
    }
    return value;
}

// The padding rule shared by strings, characters and pointers.
template <class Out, class Emit>
void padded(Out &out, const Directive &directive, size_t length, Emit emit) {
    using Char = typename Out::Unit;
    size_t width = directive.width > 0 ? static_cast<size_t>(directive.width) : 0;
    size_t pad = width > length ? width - length : 0;
    if (!directive.left) out.repeat(directive.zero ? Char('0') : Char(' '), pad);
    emit();
    if (directive.left) out.repeat(Char(' '), pad);
}

template <class Out, class Src>
bool put_string(Out &out, const Directive &directive, const Src *s) {
    using Char = typename Out::Unit;
    static const Src kNull[] = {'(', 'n', 'u', 'l', 'l', ')', 0};
    if (!s) s = kNull;
    size_t length = 0;
    while (s[length] && (directive.precision < 0 || length < static_cast<size_t>(directive.precision)))
        ++length;
    // A 16-bit unit that does not fit an 8-bit character is an error, as in the "C" locale.
    if constexpr (sizeof(Char) < sizeof(Src))
        for (size_t i = 0; i < length; ++i)
            if (static_cast<uint32_t>(s[i]) > 0xFF) return false;
    padded(out, directive, length, [&] {
        for (size_t i = 0; i < length; ++i)
            out.put(static_cast<Char>(static_cast<std::make_unsigned_t<Src>>(s[i])));
    });
    return true;
}

// One numeric conversion through the C library, with the width and precision already resolved.
template <class Out, class Value>
bool put_number(Out &out, const Directive &directive, const char *length_modifier, char conversion,
                Value value) {
    using Char = typename Out::Unit;
    char field_format[64];
    if (directive.precision >= 0)
        std::snprintf(field_format, sizeof field_format, "%%%s*.*%s%c", directive.flags,
                      length_modifier, conversion);
    else
        std::snprintf(field_format, sizeof field_format, "%%%s*%s%c", directive.flags, length_modifier,
                      conversion);
    char text[kMaxField];
    int width = directive.width < 0 ? 0 : (directive.left ? -directive.width : directive.width);
    int length = directive.precision >= 0
                     ? std::snprintf(text, sizeof text, field_format, width, directive.precision, value)
                     : std::snprintf(text, sizeof text, field_format, width, value);
    if (length < 0 || static_cast<size_t>(length) >= sizeof text) return false;
    for (int i = 0; i < length; ++i) out.put(static_cast<Char>(static_cast<unsigned char>(text[i])));
    return true;
}

template <class Out>
bool put_integer(Out &out, Directive directive, char conversion, va_list &args) {
    bool is_signed = conversion == 'd' || conversion == 'i';
    switch (directive.size) {
        case Directive::kChar:
            return is_signed ? put_number(out, directive, "hh", conversion,
                                          static_cast<signed char>(va_arg(args, int)))
                             : put_number(out, directive, "hh", conversion,
                                          static_cast<unsigned char>(va_arg(args, unsigned)));
        case Directive::kShort:
            return is_signed ? put_number(out, directive, "h", conversion,
                                          static_cast<short>(va_arg(args, int)))
                             : put_number(out, directive, "h", conversion,
                                          static_cast<unsigned short>(va_arg(args, unsigned)));
        case Directive::kLong:
            return is_signed ? put_number(out, directive, "l", conversion, va_arg(args, long))
                             : put_number(out, directive, "l", conversion, va_arg(args, unsigned long));
        case Directive::kLongLong:
            return is_signed ? put_number(out, directive, "ll", conversion, va_arg(args, long long))
                             : put_number(out, directive, "ll", conversion,
                                          va_arg(args, unsigned long long));
        case Directive::kSizeT:
        case Directive::kPtrDiff:
            return is_signed ? put_number(out, directive, "z", conversion, va_arg(args, ptrdiff_t))
                             : put_number(out, directive, "z", conversion, va_arg(args, size_t));
        case Directive::kIntMax:
            return is_signed ? put_number(out, directive, "j", conversion, va_arg(args, intmax_t))
                             : put_number(out, directive, "j", conversion, va_arg(args, uintmax_t));
        default:
            return is_signed ? put_number(out, directive, "", conversion, va_arg(args, int))
                             : put_number(out, directive, "", conversion, va_arg(args, unsigned));
    }
}

template <class Out>
int format(Out &out, const typename Out::Unit *p, va_list &args) {
    using Char = typename Out::Unit;
    constexpr bool kWideFormat = sizeof(Char) == 2;
    while (*p) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.put(*p++);
            continue;
        }
        Directive directive;
        size_t nflags = 0;
        for (;; ++p) {
            if (*p == '-') directive.left = true;
            else if (*p == '0') directive.zero = true;
            else if (*p != '+' && *p != ' ' && *p != '#') break;
            if (nflags < sizeof directive.flags - 1) directive.flags[nflags++] = static_cast<char>(*p);
        }
        if (*p == '*') {
            directive.width = va_arg(args, int);
            if (directive.width < 0) {
                directive.left = true;
                directive.width = -directive.width;
            }
            ++p;
        } else if (*p >= '0' && *p <= '9') {
            directive.width = digits_value(p);
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                directive.precision = va_arg(args, int);
                ++p;
            } else {
                directive.precision = digits_value(p);
            }
        }
        if (directive.left) directive.zero = false;
        // Size prefixes, C99's and the Microsoft ones.
        if (*p == 'h') {
            ++p;
            directive.size = Directive::kShort;
            if (*p == 'h') {
                ++p;
                directive.size = Directive::kChar;
            }
        } else if (*p == 'l') {
            ++p;
            directive.size = Directive::kLong;
            if (*p == 'l') {
                ++p;
                directive.size = Directive::kLongLong;
            }
        } else if (*p == 'w') {
            ++p;
            directive.size = Directive::kWide;
        } else if (*p == 'L') {
            ++p;
            directive.size = Directive::kLongDouble;
        } else if (*p == 'z') {
            ++p;
            directive.size = Directive::kSizeT;
        } else if (*p == 'j') {
            ++p;
            directive.size = Directive::kIntMax;
        } else if (*p == 't') {
            ++p;
            directive.size = Directive::kPtrDiff;
        } else if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                p += 3;
                directive.size = Directive::kLongLong;
            } else if (p[1] == '3' && p[2] == '2') {
                p += 3;
                directive.size = Directive::kDefault;
            } else {
                ++p;
                directive.size = Directive::kSizeT;
            }
        }
        Char conversion = *p;
        if (conversion == 0) return -1;
        ++p;
        bool ok = true;
        switch (conversion) {
            case 'd': case 'i': case 'u': case 'o': case 'x': case 'X':
                ok = put_integer(out, directive, static_cast<char>(conversion), args);
                break;
            case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': case 'a': case 'A':
                ok = directive.size == Directive::kLongDouble
                         ? put_number(out, directive, "L", static_cast<char>(conversion),
                                      va_arg(args, long double))
                         : put_number(out, directive, "", static_cast<char>(conversion),
                                      va_arg(args, double));
                break;
            case 'p': {
                // Upper-case hex, zero-padded to the pointer's width, no prefix.
                uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args, void *));
                constexpr size_t kDigits = sizeof(void *) * 2;
                padded(out, directive, kDigits, [&] {
                    for (size_t i = kDigits; i-- > 0;)
                        out.put(static_cast<Char>("0123456789ABCDEF"[(value >> (i * 4)) & 0xF]));
                });
                break;
            }
            case 'c': case 'C': {
                // %c is the format's own width, %C the other one; h and l/w force narrow/wide.
                bool wide = directive.size == Directive::kWide || directive.size == Directive::kLong ||
                            (directive.size != Directive::kShort && (conversion == 'c') == kWideFormat);
                int value = va_arg(args, int);
                uint32_t unit = wide ? static_cast<uint16_t>(value) : static_cast<unsigned char>(value);
                if (!kWideFormat && unit > 0xFF) return -1;
                padded(out, directive, 1, [&] { out.put(static_cast<Char>(unit)); });
                break;
            }
            case 's': case 'S': {
                bool wide = directive.size == Directive::kWide || directive.size == Directive::kLong ||
                            (directive.size != Directive::kShort && (conversion == 's') == kWideFormat);
                ok = wide ? put_string(out, directive, va_arg(args, const KzWideChar *))
                          : put_string(out, directive, va_arg(args, const char *));
                break;
            }
            default:
                return -1;  // unknown conversions, and %n, which writes memory
        }
        if (!ok) return -1;
    }
    return out.finish();
}

}  // namespace

// The caller's list arrives as a parameter (a pointer on x86_64); a copy of our own can be
// handed down by reference.
template <class Char>
int format_copy(Char *buffer, size_t n, const Char *format_text, va_list args) {
    va_list own;
    va_copy(own, args);
    Sink<Char> out(buffer, n);
    int length = format(out, format_text, own);
    va_end(own);
    return length;
}

int stream_vprintf(std::FILE *stream, const char *format_text, va_list args) {
    va_list own;
    va_copy(own, args);
    StreamSink out(stream);
    int length = format(out, format_text, own);
    // What was staged before a formatting error has been produced and still goes out.
    if (length < 0) out.finish();
    va_end(own);
    return length;
}

int vformat(char *buffer, size_t n, const char *format_text, va_list args) {
    return format_copy(buffer, n, format_text, args);
}

int vformat(KzWideChar *buffer, size_t n, const KzWideChar *format_text, va_list args) {
    return format_copy(buffer, n, format_text, args);
}

}  // namespace kz::os
