#include "platform/gostd/format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/gostd/quote.h"

namespace tarvelon::platform::gostd {

namespace {

// The decimal digits of a value without trailing zeros, with the position of the decimal point:
// the value is 0.<digits> * 10^point.
struct Decimal {
    std::string digits;
    int point = 0;
};

// Splits a "d.ddde±xx" text (from to_chars or printf) into digits and point.
Decimal decimalFromScientific(std::string_view text) {
    Decimal d;
    const auto e = text.find_first_of("eE");
    for (char c : text.substr(0, e)) {
        if (c >= '0' && c <= '9') d.digits += c;
    }
    int exponent = 0;
    if (e != std::string_view::npos) {
        std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    }
    d.point = exponent + 1;
    while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
    if (d.digits.empty()) d.point = 0;  // zero: no digits at all, as Go's decimal holds it
    return d;
}

Decimal shortestDecimal(double v, int bits) {
    char buf[64];
    const auto result = bits == 32
                            ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v), std::chars_format::scientific)
                            : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return decimalFromScientific(std::string_view(buf, static_cast<std::size_t>(result.ptr - buf)));
}

Decimal roundedDecimal(double v, int significantDigits) {
    // Digits past the 800th of a double are zero; the formatters pad with zeros.
    char buf[900];
    const int n = std::snprintf(buf, sizeof buf, "%.*e", std::min(significantDigits, 800) - 1, v);
    return decimalFromScientific(std::string_view(buf, static_cast<std::size_t>(std::clamp(n, 0, 899))));
}

// %e: d.ddde±dd
void formatE(std::string& out, const Decimal& d, int precision, char format) {
    const int nd = static_cast<int>(d.digits.size());
    out += nd == 0 ? '0' : d.digits[0];
    if (precision > 0) {
        out += '.';
        int i = 1;
        const int end = std::min(nd, precision + 1);
        for (; i < end; ++i) out += d.digits[static_cast<std::size_t>(i)];
        for (; i <= precision; ++i) out += '0';
    }
    out += format;
    int exponent = nd == 0 ? 0 : d.point - 1;
    out += exponent < 0 ? '-' : '+';
    exponent = std::abs(exponent);
    if (exponent < 10) out += '0';
    out += std::to_string(exponent);
}

// %f: ddd.ddd
void formatF(std::string& out, const Decimal& d, int precision) {
    const int nd = static_cast<int>(d.digits.size());
    if (d.point > 0) {
        int m = std::min(nd, d.point);
        out.append(d.digits, 0, static_cast<std::size_t>(m));
        for (; m < d.point; ++m) out += '0';
    } else {
        out += '0';
    }
    if (precision > 0) {
        out += '.';
        for (int i = 1; i <= precision; ++i) {
            const int j = d.point + i - 1;
            out += (j >= 0 && j < nd) ? d.digits[static_cast<std::size_t>(j)] : '0';
        }
    }
}

struct Flags {
    bool minus = false, plus = false, sharp = false, space = false, zero = false;
    bool plusV = false, sharpV = false;
    bool widthPresent = false, precisionPresent = false;
    int width = 0, precision = 0;
};

class Printer {
public:
    explicit Printer(std::string& out) : out_(out) {}

    void printArg(const Arg& arg, char32_t verb, const Flags& flags);
    void badVerb(const Arg& arg, char32_t verb);

private:
    void padding(int n, const Flags& flags) {
        if (n > 0) out_.append(static_cast<std::size_t>(n), flags.zero && !flags.minus ? '0' : ' ');
    }
    void pad(std::string_view s, const Flags& flags);
    void formatString(std::string_view s, char32_t verb, const Flags& flags);
    void formatInteger(std::uint64_t u, bool isSigned, char32_t verb, Flags flags);
    void formatFloatVerb(double v, int bits, char32_t verb, Flags flags);
    void hexString(std::string_view s, bool upper, const Flags& flags);

    std::string& out_;
};

void Printer::pad(std::string_view s, const Flags& flags) {
    if (!flags.widthPresent || flags.width == 0) {
        out_ += s;
        return;
    }
    const int fill = flags.width - static_cast<int>(runeCount(s));
    if (!flags.minus) {
        padding(fill, flags);
        out_ += s;
    } else {
        out_ += s;
        if (fill > 0) out_.append(static_cast<std::size_t>(fill), ' ');
    }
}

void Printer::hexString(std::string_view s, bool upper, const Flags& flags) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string hex;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (flags.space && i > 0) hex += ' ';
        if (flags.sharp && (flags.space || i == 0)) hex += upper ? "0X" : "0x";
        const auto b = static_cast<unsigned char>(s[i]);
        hex += digits[b >> 4];
        hex += digits[b & 0xF];
    }
    pad(hex, flags);
}

void Printer::formatString(std::string_view s, char32_t verb, const Flags& flags) {
    // A precision limits the text to that many runes.
    if (flags.precisionPresent) {
        std::string_view rest = s;
        for (int i = 0; i < flags.precision && !rest.empty(); ++i) rest.remove_prefix(decodeRune(rest).width);
        s = s.substr(0, s.size() - rest.size());
    }
    switch (verb) {
        case 'v':
            if (flags.sharpV) {
                pad(Quote(s), flags);
            } else {
                pad(s, flags);
            }
            return;
        case 's':
            pad(s, flags);
            return;
        case 'q':
            if (flags.sharp && CanBackquote(s)) {
                pad("`" + std::string(s) + "`", flags);
            } else {
                pad(flags.plus ? QuoteToASCII(s) : Quote(s), flags);
            }
            return;
        case 'x':
            hexString(s, false, flags);
            return;
        case 'X':
            hexString(s, true, flags);
            return;
        default:
            return;
    }
}

void Printer::formatInteger(std::uint64_t u, bool isSigned, char32_t verb, Flags flags) {
    int base = 10;
    const char* digits = "0123456789abcdefx";
    switch (verb) {
        case 'b':
            base = 2;
            break;
        case 'o':
        case 'O':
            base = 8;
            break;
        case 'x':
            base = 16;
            break;
        case 'X':
            base = 16;
            digits = "0123456789ABCDEFX";
            break;
        default:
            break;
    }
    const bool negative = isSigned && static_cast<std::int64_t>(u) < 0;
    if (negative) u = ~u + 1;

    int precision = 0;
    if (flags.precisionPresent) {
        precision = flags.precision;
        if (precision == 0 && u == 0) {
            flags.zero = false;
            padding(flags.width, flags);
            return;
        }
    } else if (flags.zero && !flags.minus && flags.widthPresent) {
        precision = flags.width;
        if (negative || flags.plus || flags.space) --precision;  // room for the sign
    }

    std::string buf;
    do {
        buf += digits[u % static_cast<unsigned>(base)];
        u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(buf.size()) < precision) buf += '0';
    if (flags.sharp) {
        if (base == 2) {
            buf += "b0";
        } else if (base == 8 && buf.back() != '0') {
            buf += '0';
        } else if (base == 16) {
            buf += digits[16];
            buf += '0';
        }
    }
    if (verb == 'O') buf += "o0";
    if (negative) {
        buf += '-';
    } else if (flags.plus) {
        buf += '+';
    } else if (flags.space) {
        buf += ' ';
    }
    std::reverse(buf.begin(), buf.end());
    flags.zero = false;  // zeros went in as precision above
    pad(buf, flags);
}

void Printer::formatFloatVerb(double v, int bits, char32_t verb, Flags flags) {
    char format = 'g';
    int precision = -1;
    switch (verb) {
        case 'v':
            break;
        case 'g':
        case 'G':
            format = static_cast<char>(verb);
            break;
        case 'e':
        case 'E':
        case 'f':
            format = static_cast<char>(verb);
            precision = 6;
            break;
        case 'F':
            format = 'f';
            precision = 6;
            break;
        default:
            return;
    }
    if (flags.precisionPresent) precision = flags.precision;
    std::string num = formatFloat(v, format, precision, bits);
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (flags.space && num[0] == '+' && !flags.plus) num[0] = ' ';
    if (num[1] == 'I' || num[1] == 'N') {
        // Infinities and NaN are not padded with zeros; NaN shows a sign only when asked for.
        flags.zero = false;
        if (num[1] == 'N' && !flags.space && !flags.plus) num.erase(0, 1);
        pad(num, flags);
        return;
    }
    if (flags.plus || num[0] != '+') {
        if (flags.zero && !flags.minus && flags.widthPresent && flags.width > static_cast<int>(num.size())) {
            out_ += num[0];
            padding(flags.width - static_cast<int>(num.size()), flags);
            out_.append(num, 1);
            return;
        }
        pad(num, flags);
        return;
    }
    pad(std::string_view(num).substr(1), flags);
}

void Printer::badVerb(const Arg& arg, char32_t verb) {
    out_ += "%!";
    appendRune(out_, verb);
    out_ += '(';
    if (arg.kind == Arg::Kind::nil) {
        out_ += "<nil>";
    } else {
        out_ += arg.typeName;
        out_ += '=';
        printArg(arg, 'v', Flags{});
    }
    out_ += ')';
}

void Printer::printArg(const Arg& arg, char32_t verb, const Flags& flags) {
    if (arg.kind == Arg::Kind::nil) {
        if (verb == 'T' || verb == 'v') {
            pad("<nil>", flags);
        } else {
            badVerb(arg, verb);
        }
        return;
    }
    if (verb == 'T') {
        formatString(arg.typeName, 's', flags);
        return;
    }
    // Errors and Stringers print their text for the text verbs; %w prints an error's text.
    if (arg.kind == Arg::Kind::error) {
        switch (verb) {
            case 'w':
                formatString(arg.error->text(), 'v', flags);
                return;
            case 'v':
            case 's':
            case 'x':
            case 'X':
            case 'q':
                formatString(arg.error->text(), verb, flags);
                return;
            default:
                badVerb(arg, verb);
                return;
        }
    }
    if (arg.describe != nullptr) {
        if (arg.describesRecord) {
            if (verb == 'v' || verb == 's') {
                pad(arg.describe(arg.object, flags.plusV), flags);
            } else {
                badVerb(arg, verb);
            }
            return;
        }
        if (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q') {
            formatString(arg.describe(arg.object, false), verb, flags);
            return;
        }
    }
    switch (arg.kind) {
        case Arg::Kind::boolean:
            if (verb == 't' || verb == 'v') {
                pad(arg.boolean ? "true" : "false", flags);
            } else {
                badVerb(arg, verb);
            }
            return;
        case Arg::Kind::signedInteger:
        case Arg::Kind::unsignedInteger: {
            const bool isSigned = arg.kind == Arg::Kind::signedInteger;
            const std::uint64_t u = isSigned ? static_cast<std::uint64_t>(arg.signedValue) : arg.unsignedValue;
            switch (verb) {
                case 'v':
                    if (flags.sharpV && !isSigned) {
                        Flags hex = flags;
                        hex.sharp = true;
                        formatInteger(u, false, 'x', hex);
                    } else {
                        formatInteger(u, isSigned, 'd', flags);
                    }
                    return;
                case 'd':
                case 'b':
                case 'o':
                case 'O':
                case 'x':
                case 'X':
                    formatInteger(u, isSigned, verb, flags);
                    return;
                case 'c': {
                    std::string s;
                    appendRune(s, u > kMaxRune ? kRuneError : static_cast<char32_t>(u));
                    pad(s, flags);
                    return;
                }
                case 'q':
                    if (u > kMaxRune) {
                        badVerb(arg, verb);
                    } else {
                        const auto r = static_cast<char32_t>(u);
                        pad(flags.plus ? QuoteRuneToASCII(r) : QuoteRune(r), flags);
                    }
                    return;
                case 'U': {
                    char buf[32];
                    std::snprintf(buf, sizeof buf, "U+%04llX", static_cast<unsigned long long>(u));
                    std::string s = buf;
                    if (flags.sharp && u <= kMaxRune && isPrint(static_cast<char32_t>(u))) {
                        s += " '";
                        appendRune(s, static_cast<char32_t>(u));
                        s += '\'';
                    }
                    pad(s, flags);
                    return;
                }
                default:
                    badVerb(arg, verb);
                    return;
            }
        }
        case Arg::Kind::floating:
            switch (verb) {
                case 'v':
                case 'g':
                case 'G':
                case 'e':
                case 'E':
                case 'f':
                case 'F':
                    formatFloatVerb(arg.floating, arg.floatBits, verb, flags);
                    return;
                default:
                    badVerb(arg, verb);
                    return;
            }
        case Arg::Kind::text:
            switch (verb) {
                case 'v':
                case 's':
                case 'q':
                case 'x':
                case 'X':
                    formatString(arg.text, verb, flags);
                    return;
                default:
                    badVerb(arg, verb);
                    return;
            }
        default:
            badVerb(arg, verb);
            return;
    }
}

int parseNumber(std::string_view format, std::size_t& i) {
    int n = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
        if (n < 1'000'000) n = n * 10 + (format[i] - '0');
        ++i;
    }
    return n;
}

}  // namespace

std::string formatFloat(double v, char format, int precision, int bits) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    std::string out;
    if (std::signbit(v)) {
        out += '-';
        v = -v;
    }
    const bool shortest = precision < 0;
    switch (format) {
        case 'e':
        case 'E': {
            const Decimal d = shortest ? shortestDecimal(v, bits) : roundedDecimal(v, precision + 1);
            formatE(out, d, shortest ? static_cast<int>(d.digits.size()) - 1 : precision, format);
            return out;
        }
        case 'f': {
            if (shortest) {
                const Decimal d = shortestDecimal(v, bits);
                formatF(out, d, std::max(static_cast<int>(d.digits.size()) - d.point, 0));
            } else {
                // A double has at most 309 digits before the point; longer precisions pad with zeros.
                char buf[768];
                const int digits = std::min(precision, 400);
                const int n = std::snprintf(buf, sizeof buf, "%.*f", digits, v);
                out.append(buf, static_cast<std::size_t>(std::clamp(n, 0, static_cast<int>(sizeof buf) - 1)));
                if (precision > digits) out.append(static_cast<std::size_t>(precision - digits), '0');
            }
            return out;
        }
        default: {  // g, G
            if (precision == 0) precision = 1;
            const Decimal d = shortest ? shortestDecimal(v, bits) : roundedDecimal(v, precision);
            const int nd = static_cast<int>(d.digits.size());
            if (shortest) precision = nd;
            int eprec = precision;
            if (eprec > nd && nd >= d.point) eprec = nd;
            // The exponent form when the exponent is below -4 or at least the precision; the
            // shortest form decides as if the precision were 6.
            if (shortest) eprec = 6;
            const int exponent = d.point - 1;
            if (exponent < -4 || exponent >= eprec) {
                formatE(out, d, std::min(precision, nd) - 1, format == 'G' ? 'E' : 'e');
                return out;
            }
            formatF(out, d, std::max((precision > d.point ? nd : precision) - d.point, 0));
            return out;
        }
    }
}

std::string sprintfArgs(std::string_view format, std::span<const Arg> args, std::vector<std::size_t>* wrapped) {
    std::string out;
    out.reserve(format.size() + 16 * args.size());
    Printer printer(out);
    std::size_t argIndex = 0;
    std::size_t i = 0;
    const std::size_t end = format.size();
    while (i < end) {
        const std::size_t start = i;
        while (i < end && format[i] != '%') ++i;
        out.append(format.substr(start, i - start));
        if (i >= end) break;
        ++i;  // the '%'

        Flags flags;
        for (; i < end; ++i) {
            const char c = format[i];
            if (c == '#') {
                flags.sharp = true;
            } else if (c == '0') {
                flags.zero = !flags.minus;  // zeros only pad on the left
            } else if (c == '+') {
                flags.plus = true;
            } else if (c == '-') {
                flags.minus = true;
                flags.zero = false;
            } else if (c == ' ') {
                flags.space = true;
            } else {
                break;
            }
        }
        if (i < end && format[i] >= '0' && format[i] <= '9') {
            flags.width = parseNumber(format, i);
            flags.widthPresent = true;
        }
        if (i < end && format[i] == '.') {
            ++i;
            flags.precision = parseNumber(format, i);
            flags.precisionPresent = true;
        }
        if (i >= end) {
            out += "%!(NOVERB)";
            break;
        }
        const DecodedRune decoded = decodeRune(format.substr(i));
        const char32_t verb = decoded.rune;
        i += decoded.width;

        if (verb == '%') {
            out += '%';
            continue;
        }
        if (argIndex >= args.size()) {
            out += "%!";
            appendRune(out, verb);
            out += "(MISSING)";
            continue;
        }
        if (verb == 'v') {
            flags.sharpV = flags.sharp;
            flags.sharp = false;
            flags.plusV = flags.plus;
            flags.plus = false;
        }
        const Arg& arg = args[argIndex];
        if (verb == 'w' && arg.kind == Arg::Kind::error && wrapped != nullptr) wrapped->push_back(argIndex);
        printer.printArg(arg, verb, flags);
        ++argIndex;
    }
    if (argIndex < args.size()) {
        out += "%!(EXTRA ";
        for (std::size_t k = argIndex; k < args.size(); ++k) {
            if (k > argIndex) out += ", ";
            if (args[k].kind == Arg::Kind::nil) {
                out += "<nil>";
            } else {
                out += args[k].typeName;
                out += '=';
                printer.printArg(args[k], 'v', Flags{});
            }
        }
        out += ')';
    }
    return out;
}

std::string sprintArgs(std::span<const Arg> args) {
    std::string out;
    Printer printer(out);
    bool previousIsString = false;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const bool isString = args[k].kind == Arg::Kind::text;
        if (k > 0 && !isString && !previousIsString) out += ' ';
        printer.printArg(args[k], 'v', Flags{});
        previousIsString = isString;
    }
    return out;
}

}  // namespace tarvelon::platform::gostd
