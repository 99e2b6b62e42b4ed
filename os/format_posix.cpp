// SPDX-License-Identifier: Apache-2.0
// printf with the conventions of the Windows run-time library (msvcrt), for systems whose C library
// formats differently. Everything is formatted here, nothing by the C library, so that both
// targets print the same bytes:
// - directives: flags "-+ 0#", width and precision (digits or *; the run time's digit arithmetic
//   wraps at 32 bits and digits after * add to the argument), size prefixes h l ll w L I I32 I64,
//   z/t (before an integer conversion) and j; F and N are accepted and ignored;
// - an unknown conversion drops its directive and the character is printed as text; a format that
//   ends inside a directive ends the output there;
// - integers: zero padding applies with a precision too; "#" gives 0x/0X (and, for x/X with
//   zero padding, zeros after the prefix) or a leading 0 for octal, but nothing for the value 0;
// - floating point from the exact binary value, rounded half away from zero; exponents have at
//   least three digits; infinities and NaNs read 1.#INF, 1.#QNAN and (negative NaN) 1.#IND, cut
//   by a precision with the last kept character raised by one, as the run time does ("1.#J");
//   %a has 13 hex digits by default and rounds up from 8;
// - %p: upper-case hex zero-padded to the pointer's width ("#" adds 0X), cut by a precision;
// - %c, %s, %C, %S: the format's own width or the other (h and l/w choose); a 16-bit unit above
//   0xFF has no 8-bit form: %s fails (-1), %c prints nothing;
// - %n is refused (-1): it writes memory.
// Sizes follow this system's C types (%ld reads a long, %Id a size_t), so callers that want the same
// text on every system pass explicitly sized values (%d with int32_t, %I64d or %lld with int64_t).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "os/os.h"

namespace kz::os {
namespace {

constexpr uint64_t kMaxLength = INT_MAX;

// Output into a bounded buffer: the first n units are stored, the rest only counted. The text is
// terminated when it fits; the caller terminates a full buffer.
template <class Char>
class Sink {
public:
    using Unit = Char;
    Sink(Char *buffer, size_t n) : buffer_(buffer), n_(buffer ? n : 0) {}
    void put(Char c) {
        if (length_ < n_) buffer_[length_] = c;
        ++length_;
    }
    void repeat(Char c, uint64_t count) {
        if (count > kMaxLength + 1) count = kMaxLength + 1;  // the length fails anyway
        for (uint64_t i = length_; i < n_ && i < length_ + count; ++i) buffer_[i] = c;
        length_ += count;
    }
    bool overflowed() const { return length_ > kMaxLength; }
    int finish(bool ok) {
        if (length_ < n_) buffer_[length_] = 0;
        return ok && !overflowed() ? static_cast<int>(length_) : -1;
    }

private:
    Char *buffer_;
    uint64_t n_;
    uint64_t length_ = 0;
};

// Output to a stream, staged so that the stream sees a few large writes rather than one call per
// character; the count and the error report follow vfprintf.
class StreamSink {
public:
    using Unit = char;
    explicit StreamSink(std::FILE *stream) : stream_(stream) {}
    void put(char c) {
        if (length_ >= kMaxLength) {  // more than the result can count: stop writing
            length_ = kMaxLength + 1;
            return;
        }
        if (used_ == sizeof stage_) drain();
        stage_[used_++] = c;
        ++length_;
    }
    void repeat(char c, uint64_t count) {
        if (length_ + count > kMaxLength) {
            length_ = kMaxLength + 1;
            return;
        }
        while (count--) put(c);
    }
    bool overflowed() const { return length_ > kMaxLength; }
    int finish(bool ok) {
        drain();
        return ok && !failed_ && !overflowed() ? static_cast<int>(length_) : -1;
    }

private:
    void drain() {
        if (used_ && std::fwrite(stage_, 1, used_, stream_) != used_) failed_ = true;
        used_ = 0;
    }
    std::FILE *stream_;
    char stage_[512];
    size_t used_ = 0;
    uint64_t length_ = 0;
    bool failed_ = false;
};

// One directive as the run time reads it. width may be negative (a wrapped count, or the most
// negative * argument), which pads nothing.
struct Directive {
    char sign = 0;  // '+', ' ' or '-' (set by the conversion for negative values)
    bool left = false, zero = false, alternate = false;
    int64_t width = 0;
    int32_t precision = -1;  // < 0: none
    char length = 0;         // 'h' or 'l', the last one given
    bool wide64 = false;     // ll, I64, j
    bool native = false;     // I, z, t: pointer-sized
    bool wide = false;       // w
    bool long_double = false;
    char conversion = 0;
};

// A width or precision in digits, with the run time's 32-bit wrap-around.
template <class Char>
uint32_t digits_value(const Char *&p, uint32_t value) {
    while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    return value;
}

template <class Char>
bool is_one_of(Char c, const char *set) {
    return c > 0 && c < 0x80 && std::strchr(set, static_cast<char>(c)) != nullptr;
}

// Writes text as one field: sign, padding (zeros after the sign and any prefix, or spaces), text.
// text is [prefix_length units of prefix][the rest]; length is the text's length in units.
template <class Out, class Emit>
void field(Out &out, const Directive &d, bool keep_sign, uint64_t prefix_length, uint64_t length,
           Emit emit) {
    using Char = typename Out::Unit;
    char sign = keep_sign ? d.sign : 0;
    uint64_t total = length + (sign ? 1 : 0);
    uint64_t pad = d.width > 0 && static_cast<uint64_t>(d.width) > total
                       ? static_cast<uint64_t>(d.width) - total : 0;
    if (!d.left && !d.zero) out.repeat(Char(' '), pad);
    if (sign) out.put(Char(sign));
    if (!d.left && d.zero && pad) {
        if (prefix_length) emit(0, prefix_length);
        out.repeat(Char('0'), pad);
        if (prefix_length < length) emit(prefix_length, length);
    } else if (length) {
        emit(0, length);
    }
    if (d.left) out.repeat(Char(' '), pad);
}

// ASCII text as units.
template <class Out>
void put_ascii(Out &out, const char *text, uint64_t from, uint64_t to) {
    using Char = typename Out::Unit;
    for (uint64_t i = from; i < to; ++i) out.put(Char(static_cast<unsigned char>(text[i])));
}

// --- strings and characters -------------------------------------------------------------------

// s: 8-bit (Src = char) or 16-bit units; length < 0: up to the terminator or the precision.
template <class Out, class Src>
bool put_text(Out &out, Directive &d, const Src *s, int64_t length) {
    using Char = typename Out::Unit;
    if (length < 0) {
        length = 0;
        while (s[length] && (d.precision < 0 || length < d.precision)) ++length;
    }
    if (d.precision >= 0 && d.precision < length) length = d.precision;
    if constexpr (sizeof(Char) < sizeof(Src))  // no 8-bit form for a unit above 0xFF
        for (int64_t i = 0; i < length; ++i)
            if (static_cast<uint32_t>(s[i]) > 0xFF) return false;
    d.zero = d.zero && !d.left;
    field(out, d, false, 0, static_cast<uint64_t>(length), [&](uint64_t from, uint64_t to) {
        for (uint64_t i = from; i < to; ++i)
            out.put(static_cast<Char>(static_cast<uint32_t>(s[i]) & (sizeof(Src) == 1 ? 0xFF : 0xFFFF)));
    });
    return true;
}

// Whether the directive's string or character is 16-bit: w and l say so, h says 8-bit, and
// otherwise %s/%c are the format's own width and %S/%C the other one.
template <class Char>
bool wants_wide(const Directive &d) {
    if (d.wide || d.length == 'l') return true;
    if (d.length == 'h') return false;
    bool upper = d.conversion == 'S' || d.conversion == 'C';
    return upper != (sizeof(Char) == 2);
}

// --- integers ---------------------------------------------------------------------------------

template <class Out>
void put_integer(Out &out, Directive &d, uint64_t magnitude) {
    unsigned base = d.conversion == 'o' ? 8 : (d.conversion == 'x' || d.conversion == 'X') ? 16 : 10;
    const char *digit_set = d.conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[24];
    int count = 0;
    if (magnitude == 0) {
        d.alternate = false;
        if (d.precision != 0) digits[count++] = '0';
    }
    for (; magnitude; magnitude /= base) digits[count++] = digit_set[magnitude % base];
    // With # and zero padding the zeros of a hex number come after its prefix.
    int64_t precision = d.precision;
    if (base == 16 && d.zero && d.alternate && !d.left && precision < d.width - 2)
        precision = d.width - 2;
    uint64_t zeros = precision > count ? static_cast<uint64_t>(precision - count) : 0;
    char prefix[2];
    int prefix_length = 0;
    if (d.alternate) {
        if (base == 16) {
            prefix[0] = '0';
            prefix[1] = d.conversion == 'X' ? 'X' : 'x';
            prefix_length = 2;
        } else if (base == 8 && zeros == 0 && digits[count - 1] != '0') {
            prefix[0] = '0';
            prefix_length = 1;
        }
    }
    uint64_t length = static_cast<uint64_t>(prefix_length) + zeros + static_cast<uint64_t>(count);
    bool is_signed = d.conversion == 'd' || d.conversion == 'i';
    using Char = typename Out::Unit;
    field(out, d, is_signed, 0, length, [&](uint64_t, uint64_t) {
        for (int i = 0; i < prefix_length; ++i) out.put(Char(prefix[i]));
        out.repeat(Char('0'), zeros);
        for (int i = count; i-- > 0;) out.put(Char(digits[i]));
    });
}

template <class Out>
void read_and_put_integer(Out &out, Directive &d, va_list &args) {
    bool is_signed = d.conversion == 'd' || d.conversion == 'i';
    int64_t value;
    if (d.wide64) {
        value = va_arg(args, long long);
    } else if (d.native) {
        value = static_cast<int64_t>(va_arg(args, intptr_t));
        if (!is_signed) value = static_cast<int64_t>(static_cast<uintptr_t>(value));
    } else if (d.length == 'l') {
        long v = va_arg(args, long);
        value = is_signed ? v : static_cast<int64_t>(static_cast<unsigned long>(v));
    } else {
        int v = va_arg(args, int);
        if (d.length == 'h') value = is_signed ? static_cast<short>(v) : static_cast<unsigned short>(v);
        else value = is_signed ? v : static_cast<int64_t>(static_cast<unsigned>(v));
    }
    uint64_t magnitude = static_cast<uint64_t>(value);
    if (is_signed && value < 0) {
        d.sign = '-';
        magnitude = 0 - magnitude;
    }
    put_integer(out, d, magnitude);
}

// --- floating point ---------------------------------------------------------------------------

// The exact decimal expansion of a finite double: digits[0..count) with the decimal point after
// `point` digits (point may be negative or beyond count).
struct Decimal {
    // 2^1024 has 309 digits; the smallest subnormal has 751 significant digits after 323 zeros.
    static constexpr int kMaxDigits = 800;
    char digits[kMaxDigits + 2];
    int count = 0;
    int point = 0;
    char at(int64_t i) const { return i >= 0 && i < count ? digits[i] : '0'; }
};

// A big number in base 10^9, least significant limb first.
class BigDecimal {
public:
    explicit BigDecimal(uint64_t value) {
        limbs_[0] = static_cast<uint32_t>(value % kBase);
        limbs_[1] = static_cast<uint32_t>(value / kBase % kBase);
        limbs_[2] = static_cast<uint32_t>(value / kBase / kBase);
        size_ = 3;
        trim();
    }
    // Multiplies by factor^times, factor * 10^9 fitting 64 bits.
    void multiply(uint32_t factor, int times) {
        while (times-- > 0) {
            uint64_t carry = 0;
            for (int i = 0; i < size_; ++i) {
                uint64_t v = static_cast<uint64_t>(limbs_[i]) * factor + carry;
                limbs_[i] = static_cast<uint32_t>(v % kBase);
                carry = v / kBase;
            }
            while (carry) {
                limbs_[size_++] = static_cast<uint32_t>(carry % kBase);
                carry /= kBase;
            }
        }
    }
    void multiply_pow(uint32_t base, uint32_t chunk_factor, int chunk, int exponent) {
        multiply(chunk_factor, exponent / chunk);
        uint32_t rest = 1;
        for (int i = 0; i < exponent % chunk; ++i) rest *= base;
        multiply(rest, 1);
    }
    void write(Decimal &out) const {
        char text[10];
        out.count = 0;
        for (int i = size_ - 1; i >= 0; --i) {
            int n = std::snprintf(text, sizeof text, i == size_ - 1 ? "%u" : "%09u", limbs_[i]);
            for (int k = 0; k < n; ++k) out.digits[out.count++] = text[k];
        }
    }

private:
    static constexpr uint32_t kBase = 1000000000;
    void trim() {
        while (size_ > 1 && limbs_[size_ - 1] == 0) --size_;
    }
    uint32_t limbs_[Decimal::kMaxDigits / 9 + 4] = {};
    int size_ = 0;
};

// v finite and not negative.
void exact_decimal(double v, Decimal &out) {
    if (v == 0) {
        out.digits[0] = '0';
        out.count = 1;
        out.point = 1;
        return;
    }
    int exponent;
    double fraction = std::frexp(v, &exponent);  // v = fraction * 2^exponent, fraction in [0.5, 1)
    uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 53));
    exponent -= 53;
    while (!(mantissa & 1)) {
        mantissa >>= 1;
        ++exponent;
    }
    BigDecimal number(mantissa);
    if (exponent >= 0) {
        number.multiply_pow(2, 1u << 29, 29, exponent);
        number.write(out);
        out.point = out.count;
    } else {
        // m / 2^k = m * 5^k / 10^k
        number.multiply_pow(5, 1220703125u, 13, -exponent);
        number.write(out);
        out.point = out.count + exponent;
    }
    while (out.count > 1 && out.digits[out.count - 1] == '0') --out.count;
}

// Keeps the first `keep` digits, rounding half away from zero on the exact value.
void round_decimal(Decimal &d, int64_t keep) {
    if (keep >= d.count) return;
    if (keep < 0) {  // below half a unit of the last kept place
        d.digits[0] = '0';
        d.count = 1;
        d.point = static_cast<int>(d.point - keep + 1);
        return;
    }
    bool up = d.digits[keep] >= '5';
    d.count = static_cast<int>(keep);
    if (up) {
        int i = d.count - 1;
        while (i >= 0 && d.digits[i] == '9') d.digits[i--] = '0';
        if (i >= 0) {
            ++d.digits[i];
        } else {  // all nines: one more digit in front
            std::memmove(d.digits + 1, d.digits, static_cast<size_t>(d.count));
            d.digits[0] = '1';
            ++d.count;
            ++d.point;
        }
    }
    if (d.count == 0) {  // rounded away to nothing: the value is 0 at this place
        d.digits[0] = '0';
        d.count = 1;
        ++d.point;
    }
}

// Exponent suffix text: e+000 style, at least three digits.
int exponent_text(char *text, char letter, int exponent) {
    return std::snprintf(text, 8, "%c%c%03d", letter, exponent < 0 ? '-' : '+',
                         exponent < 0 ? -exponent : exponent);
}

template <class Out>
void put_decimal(Out &out, Directive &d, double v) {
    char conversion = d.conversion;
    int64_t precision = d.precision < 0 ? 6 : d.precision;
    Decimal digits;
    exact_decimal(v, digits);
    bool is_zero = digits.count == 1 && digits.digits[0] == '0';
    bool general = conversion == 'g' || conversion == 'G';
    if (conversion == 'f' || conversion == 'F') round_decimal(digits, digits.point + precision);
    else if (general && precision > 0) round_decimal(digits, precision);
    else round_decimal(digits, precision + 1);
    int point = is_zero ? 1 : digits.point;
    bool fixed = conversion == 'f' || conversion == 'F';
    char letter = conversion == 'E' || conversion == 'G' ? 'E' : 'e';
    if (general) {
        if (point >= -3 && point <= precision) {
            fixed = true;
            precision = (precision ? precision : 1) - point;
        } else if (precision > 0) {
            --precision;
        }
    }
    int64_t decimals = precision;
    int exponent = point - 1;
    // %g drops trailing zeros unless '#' asks to keep them.
    if (general && !d.alternate) {
        int64_t first = fixed ? point : 1;  // index of the first decimal digit
        if (first + decimals > digits.count) decimals = std::max<int64_t>(0, digits.count - first);
        while (decimals > 0 && digits.at(first + decimals - 1) == '0') --decimals;
    }
    bool dot = decimals > 0 || d.alternate;
    bool with_exponent = !fixed && !(general && exponent == 0);
    char suffix[8];
    int suffix_length = with_exponent ? exponent_text(suffix, letter, exponent) : 0;
    uint64_t whole = fixed ? (point > 0 ? static_cast<uint64_t>(point) : 1) : 1;
    uint64_t length = whole + (dot ? 1 : 0) + static_cast<uint64_t>(decimals) +
                      static_cast<uint64_t>(suffix_length);
    using Char = typename Out::Unit;
    int64_t first_decimal = fixed ? point : 1;
    field(out, d, true, 0, length, [&](uint64_t from, uint64_t to) {
        // Positions: [whole digits][dot][decimals][suffix]; only whole ranges are asked for.
        if (from != 0) return;
        if (fixed && point <= 0) out.put(Char('0'));
        else
            for (uint64_t i = 0; i < whole; ++i) out.put(Char(digits.at(static_cast<int64_t>(i))));
        if (dot) out.put(Char('.'));
        int64_t i = 0;
        // Only the digits that exist need a look-up; the rest are zeros in one run.
        for (; i < decimals && first_decimal + i < digits.count; ++i)
            out.put(Char(digits.at(first_decimal + i)));
        out.repeat(Char('0'), static_cast<uint64_t>(decimals - i));
        put_ascii(out, suffix, 0, static_cast<uint64_t>(suffix_length));
        (void)to;
    });
}

// A number written as [text][zeros][suffix], as one signed field; zero padding goes after the
// first prefix_length characters of text (the "0x" of %a).
template <class Out>
void put_parts(Out &out, const Directive &d, uint64_t prefix_length, const char *text, int length,
               int64_t zeros, const char *suffix, int suffix_length) {
    using Char = typename Out::Unit;
    uint64_t text_end = static_cast<uint64_t>(length), zeros_end = text_end + static_cast<uint64_t>(zeros);
    field(out, d, true, prefix_length, zeros_end + static_cast<uint64_t>(suffix_length),
          [&](uint64_t from, uint64_t to) {
              for (uint64_t i = from; i < to && i < text_end; ++i) out.put(Char(text[i]));
              if (to > text_end) {
                  out.repeat(Char('0'), zeros_end - std::max(from, text_end));
                  put_ascii(out, suffix, 0, to - zeros_end);
              }
          });
}

// Infinity and NaN as the run time writes them: "1.#INF", "1.#QNAN", "1.#IND" (a NaN with its sign
// bit set) treated as a number whose fraction is "#INF" and so on.
template <class Out>
void put_special(Out &out, Directive &d, double v) {
    char conversion = d.conversion;
    const char *fraction = std::isinf(v) ? "#INF" : d.sign == '-' ? "#IND" : "#QNAN";
    int64_t fraction_length = static_cast<int64_t>(std::strlen(fraction));
    bool hex = conversion == 'a' || conversion == 'A';
    bool general = conversion == 'g' || conversion == 'G';
    int64_t precision = d.precision;
    if (general) precision = precision < 0 ? -1 : precision - 1;
    char text[24];
    int length = 0;
    if (hex) {
        text[length++] = '0';
        text[length++] = conversion == 'a' ? 'x' : 'X';
    }
    uint64_t prefix = static_cast<uint64_t>(length);
    text[length++] = '1';
    int64_t zeros = 0;
    if (precision == 0) {
        // nothing after the "1"
    } else if (precision > 0 && precision < fraction_length) {
        text[length++] = '.';
        for (int64_t i = 0; i < precision; ++i) text[length++] = fraction[i];
        ++text[length - 1];  // the run time rounds the text up: "1.#J" for "%.2f"
    } else {
        text[length++] = '.';
        for (int64_t i = 0; i < fraction_length; ++i) text[length++] = fraction[i];
        if (general) zeros = d.alternate && precision > 0 ? precision - fraction_length : 0;
        else zeros = (precision < 0 ? (hex ? 13 : 6) : precision) - fraction_length;
        if (zeros < 0) zeros = 0;
    }
    char suffix[8];
    int suffix_length = 0;
    if (hex) suffix_length = std::snprintf(suffix, sizeof suffix, "%c+0", conversion == 'a' ? 'p' : 'P');
    else if (conversion == 'e' || conversion == 'E') suffix_length = exponent_text(suffix, conversion, 0);
    put_parts(out, d, prefix, text, length, zeros, suffix, suffix_length);
}

// %a: 0x1.hhhhhhhhhhhhhp+e with 13 hex digits unless a precision says otherwise; a cut rounds up
// from 8 in the first dropped digit.
template <class Out>
void put_hex_float(Out &out, Directive &d, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    int exponent = static_cast<int>((bits >> 52) & 0x7FF);
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    char lead = '1';
    if (exponent == 0) {
        lead = '0';
        exponent = mantissa ? -1022 : 0;
    } else {
        exponent -= 1023;
    }
    bool upper = d.conversion == 'A';
    const char *digit_set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char digits[13];
    for (int i = 12; i >= 0; --i, mantissa >>= 4) digits[i] = digit_set[mantissa & 15];
    int kept = 13;
    int64_t zeros = 0;
    if (d.precision == 0) {
        if (digits[0] >= '8') ++lead;
        kept = 0;
    } else if (d.precision > 0 && d.precision < 13) {
        kept = d.precision;
        bool up = digits[kept] >= '8';
        for (int i = kept - 1; i >= 0 && up; --i) {
            up = false;
            if (digits[i] == 'f' || digits[i] == 'F') {
                digits[i] = '0';
                up = true;
            } else if (digits[i] == '9') {
                digits[i] = upper ? 'A' : 'a';
            } else {
                ++digits[i];
            }
        }
        if (up) ++lead;
    } else if (d.precision > 13) {
        zeros = d.precision - 13;
    }
    char text[24];
    int length = 0;
    text[length++] = '0';
    text[length++] = upper ? 'X' : 'x';
    text[length++] = lead;
    if (kept > 0 || d.alternate) text[length++] = '.';
    for (int i = 0; i < kept; ++i) text[length++] = digits[i];
    char suffix[12];
    int suffix_length = std::snprintf(suffix, sizeof suffix, "%c%c%d", upper ? 'P' : 'p',
                                      exponent < 0 ? '-' : '+', exponent < 0 ? -exponent : exponent);
    put_parts(out, d, 2, text, length, zeros, suffix, suffix_length);
}

template <class Out>
void put_float(Out &out, Directive &d, double v) {
    if (std::signbit(v)) {
        d.sign = '-';
        v = -v;
    }
    if (std::isinf(v) || std::isnan(v)) put_special(out, d, v);
    else if (d.conversion == 'a' || d.conversion == 'A') put_hex_float(out, d, v);
    else put_decimal(out, d, v);
}

// --- the directive loop -----------------------------------------------------------------------

// Reads one directive after its '%'; p is left on the conversion character (or the terminator).
template <class Char>
void parse(const Char *&p, Directive &d, va_list &args) {
    for (;; ++p) {
        if (*p == '+' || *p == ' ') {
            if (d.sign != '+') d.sign = static_cast<char>(*p);
        } else if (*p == '-') {
            d.left = true;
        } else if (*p == '0') {
            d.zero = true;
        } else if (*p == '#') {
            d.alternate = true;
        } else {
            break;
        }
    }
    uint32_t width = 0;
    if (*p == '*') {
        ++p;
        int value = va_arg(args, int);
        if (value < 0) {
            d.left = true;
            // The most negative value stays negative, as in the run time, and pads nothing.
            width = 0u - static_cast<uint32_t>(value);
        } else {
            width = static_cast<uint32_t>(value);
        }
    }
    width = digits_value(p, width);
    d.width = static_cast<int32_t>(width);
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            ++p;
            d.precision = va_arg(args, int);
        } else {
            d.precision = static_cast<int32_t>(digits_value(p, 0));
        }
        if (d.precision < 0) d.precision = -1;
    }
    for (;; ++p) {
        if (*p == 'l' && p[1] == 'l') {
            d.wide64 = true;
            ++p;
        } else if (*p == 'l' || *p == 'h') {
            d.length = static_cast<char>(*p);
        } else if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                d.wide64 = true;
                p += 2;
            } else if (p[1] == '3' && p[2] == '2') {
                p += 2;
            } else if (is_one_of(p[1], "diouxX")) {
                d.native = true;
            } else {
                break;
            }
        } else if (*p == 'w') {
            d.wide = true;
        } else if ((*p == 'z' || *p == 't') && is_one_of(p[1], "diouxX")) {
            d.native = true;
        } else if (*p == 'j') {
            d.wide64 = true;
        } else if (*p == 'L') {
            d.long_double = true;
        } else if (*p != 'F' && *p != 'N') {
            break;
        }
    }
}

template <class Out>
int format(Out &out, const typename Out::Unit *p, va_list &args) {
    using Char = typename Out::Unit;
    while (*p && !out.overflowed()) {
        if (*p != '%') {
            out.put(*p++);
            continue;
        }
        ++p;
        if (*p == '%') {
            out.put(*p++);
            continue;
        }
        Directive d;
        parse(p, d, args);
        Char c = *p;
        d.conversion = is_one_of(c, "cCsSpndiouxXeEfgGaA") ? static_cast<char>(c) : 0;
        switch (d.conversion) {
            case 's': case 'S': {
                const void *s = va_arg(args, const void *);
                bool ok;
                if (!s) ok = put_text(out, d, "(null)", 6);
                else if (wants_wide<Char>(d)) ok = put_text(out, d, static_cast<const KzWideChar *>(s), -1);
                else ok = put_text(out, d, static_cast<const char *>(s), -1);
                if (!ok) return out.finish(false);
                break;
            }
            case 'c': case 'C': {
                int value = va_arg(args, int);
                if (wants_wide<Char>(d)) {
                    KzWideChar unit = static_cast<KzWideChar>(value & 0xFFFF);
                    put_text(out, d, &unit, 1);  // no 8-bit form: nothing at all, not an error
                } else {
                    char unit = static_cast<char>(value & 0xFF);
                    put_text(out, d, &unit, 1);
                }
                break;
            }
            case 'p': {
                uintptr_t value = reinterpret_cast<uintptr_t>(va_arg(args, void *));
                char text[2 + 2 * sizeof value];
                int length = 0;
                if (d.alternate && value) {
                    text[length++] = '0';
                    text[length++] = 'X';
                }
                for (int shift = 8 * sizeof value - 4; shift >= 0; shift -= 4)
                    text[length++] = "0123456789ABCDEF"[(value >> shift) & 15];
                d.zero = false;
                put_text(out, d, text, length);
                break;
            }
            case 'n':
                return out.finish(false);  // writes memory: refused
            case 'e': case 'E': case 'f': case 'g': case 'G': case 'a': case 'A':
                put_float(out, d, d.long_double ? static_cast<double>(va_arg(args, long double))
                                                 : va_arg(args, double));
                break;
            case 0:
                // An unknown conversion: the directive is dropped and its character is text (a
                // '%' here is printed, not taken as a new directive).
                if (c == '%') out.put(*p++);
                continue;
            default:
                read_and_put_integer(out, d, args);
                break;
        }
        ++p;
    }
    return out.finish(true);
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
    // What was produced before a formatting error still goes out, as with vfprintf.
    int length = format(out, format_text, own);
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
