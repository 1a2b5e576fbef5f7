// The located loader's native road (see native.hpp).  A document is built
// in one pass over libyaml's events, depth first.  Without anchors, aliases
// and merge keys every record receives the records of exactly one node, in
// that node's document order, so the order in which the safe constructor
// defers nested collections changes nothing a caller can see: the depth
// first build gives the same data and the same tree.  At the first anchor,
// alias or merge key the stream is read again from its start into nodes,
// a document at a time, and built in the constructor's own order (see
// "Anchors, aliases and merge keys").  Both builds make every standard tag
// the safe constructor knows, binary, set, omap and pairs included, and
// read a stream of several documents whole.  Whatever either build cannot
// give exactly (tags it does not know, directives, values whose
// construction could fail, the constructor's errors) is declined before
// anything is kept.
#include "utils/locations/native.hpp"
#include "core/collector.hpp"

#if VANDRA_NATIVE_YAML
#include <datetime.h>
#include <yaml.h>
#endif

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vandra::native_yaml {

bool empty_flow_value_mark(PyObject* text, Py_ssize_t until, Py_ssize_t& at, Py_ssize_t& line, Py_ssize_t& column) {
    const Py_ssize_t size = PyUnicode_GET_LENGTH(text);
    const Py_ssize_t skip = size > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF ? 1 : 0;
    bool comment = false;
    for (; at < until && at + skip < size; ++at) {
        const Py_UCS4 c = PyUnicode_READ_CHAR(text, at + skip);
        if (c == '\r' && at + 1 + skip < size && PyUnicode_READ_CHAR(text, at + 1 + skip) == '\n') continue;
        if (c == '\n' || c == '\r' || c == 0x85 || c == 0x2028 || c == 0x2029) {
            ++line, column = 0, comment = false;
        } else if (comment || c == ' ') {
            ++column;
        } else if (c == '#') {
            comment = true;
        } else if (c == ':') {
            ++at, ++column;
            return true;
        } else {
            return false;
        }
    }
    return false;
}

#if !VANDRA_NATIVE_YAML

bool available() { return false; }
Result load_single(const Request&) { return {}; }
Result load_stream(const Request&) { return {}; }

#else

bool available() { return true; }

namespace {

// Deeper documents are left to the other roads, which budget their
// recursion by the stack and may refuse them.
constexpr size_t max_depth = 100;

struct Decline {};

// Thrown by the one-pass build at the first anchor, alias or merge key: the
// document is then read again into nodes and built as the constructor
// builds a node graph (see "Anchors, aliases and merge keys").
struct Restart {};

enum class Kind { null, boolean, integer, real, timestamp, string, binary, decline };

// How a collection's data are built beyond a plain list or dict: a set
// from the keys of a mapping, a list of pairs from a sequence of
// single-pair mappings, and one such pair.
enum class Build : unsigned char { plain, set, pairs, pair };

inline bool digit(char c) { return c >= '0' && c <= '9'; }
inline bool sign_char(char c) { return c == '-' || c == '+'; }

// The implicit resolver's patterns, each matched against the whole scalar.
// Each alternative is regular and unambiguous at every step, so a single
// pass decides it.

// (?::[0-5]?[0-9])+ from i; returns the position after it, or npos.
size_t sexagesimal_tail(std::string_view s, size_t i) {
    size_t groups = 0;
    while (i < s.size() && s[i] == ':') {
        ++i;
        size_t k = 0;
        while (i + k < s.size() && digit(s[i + k])) ++k;
        if (k == 0 || k > 2 || (k == 2 && s[i] > '5')) return std::string_view::npos;
        i += k;
        ++groups;
    }
    return groups ? i : std::string_view::npos;
}

size_t skip_digits_or_underscores(std::string_view s, size_t i) {
    while (i < s.size() && (digit(s[i]) || s[i] == '_')) ++i;
    return i;
}

// (?:[eE][-+][0-9]+)?$ from i.
bool optional_exponent_then_end(std::string_view s, size_t i) {
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    if (i >= s.size() || !sign_char(s[i])) return false;
    ++i;
    if (i >= s.size() || !digit(s[i])) return false;
    while (i < s.size() && digit(s[i])) ++i;
    return i == s.size();
}

bool is_float(std::string_view s) {
    const size_t signed_at = !s.empty() && sign_char(s[0]) ? 1 : 0;
    // [-+]?[0-9][0-9_]*\.[0-9_]*(?:[eE][-+][0-9]+)?
    if (signed_at < s.size() && digit(s[signed_at])) {
        size_t i = skip_digits_or_underscores(s, signed_at + 1);
        if (i < s.size() && s[i] == '.') {
            if (optional_exponent_then_end(s, skip_digits_or_underscores(s, i + 1))) return true;
        }
        // [-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\.[0-9_]*
        size_t j = sexagesimal_tail(s, i);
        if (j != std::string_view::npos && j < s.size() && s[j] == '.' &&
            skip_digits_or_underscores(s, j + 1) == s.size()) {
            return true;
        }
    }
    // \.[0-9][0-9_]*(?:[eE][-+][0-9]+)?
    if (s.size() >= 2 && s[0] == '.' && digit(s[1])) {
        if (optional_exponent_then_end(s, skip_digits_or_underscores(s, 2))) return true;
    }
    // [-+]?\.(?:inf|Inf|INF)
    std::string_view rest = s.substr(signed_at);
    if (rest == ".inf" || rest == ".Inf" || rest == ".INF") return true;
    // \.(?:nan|NaN|NAN)
    return s == ".nan" || s == ".NaN" || s == ".NAN";
}

bool is_int(std::string_view s) {
    const size_t i = !s.empty() && sign_char(s[0]) ? 1 : 0;
    if (i >= s.size()) return false;
    std::string_view r = s.substr(i);
    auto all = [](std::string_view t, auto pred) {
        if (t.empty()) return false;
        for (char c : t) {
            if (!pred(c)) return false;
        }
        return true;
    };
    if (r.size() > 2 && r[0] == '0' && r[1] == 'b' &&
        all(r.substr(2), [](char c) { return c == '0' || c == '1' || c == '_'; })) {
        return true;
    }
    if (r[0] == '0' && all(r.substr(1), [](char c) { return (c >= '0' && c <= '7') || c == '_'; })) return true;
    if (r == "0") return true;
    if (r[0] >= '1' && r[0] <= '9' && skip_digits_or_underscores(r, 1) == r.size()) return true;
    if (r.size() > 2 && r[0] == '0' && r[1] == 'x' &&
        all(r.substr(2), [](char c) {
            return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '_';
        })) {
        return true;
    }
    if (r[0] >= '1' && r[0] <= '9') {
        size_t j = sexagesimal_tail(r, skip_digits_or_underscores(r, 1));
        if (j == r.size()) return true;
    }
    return false;
}

bool is_bool(std::string_view s) {
    static constexpr std::string_view words[] = {"yes", "Yes", "YES", "no",  "No",    "NO",    "true",  "True",  "TRUE",
                                                 "false", "False", "FALSE", "on", "On", "ON", "off", "Off", "OFF"};
    for (std::string_view w : words) {
        if (s == w) return true;
    }
    return false;
}

bool is_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// A timestamp's fields as the constructor's pattern groups them; a field
// the scalar lacks is empty.
struct Stamp {
    std::string_view year, month, day, hour, minute, second, fraction, tz, tz_sign, tz_hour, tz_minute;
};

// One or two digits from i, followed by something that is not a digit.
size_t one_or_two_digits(std::string_view s, size_t i) {
    size_t k = 0;
    while (i + k < s.size() && digit(s[i + k])) ++k;
    return k >= 1 && k <= 2 ? k : 0;
}

// The implicit resolver's timestamp pattern over the whole scalar: a date
// alone with two-digit month and day, or a date and a time with an
// optional fraction and zone.  Fills the fields the constructor reads.
bool match_timestamp(std::string_view s, Stamp& out) {
    if (s.size() < 5 || !digit(s[0]) || !digit(s[1]) || !digit(s[2]) || !digit(s[3]) || s[4] != '-') return false;
    out = Stamp{};
    out.year = s.substr(0, 4);
    size_t i = 5;
    size_t k = one_or_two_digits(s, i);
    if (!k || i + k >= s.size() || s[i + k] != '-') return false;
    out.month = s.substr(i, k);
    i += k + 1;
    k = one_or_two_digits(s, i);
    if (!k) return false;
    out.day = s.substr(i, k);
    i += k;
    if (i == s.size()) return out.month.size() == 2 && out.day.size() == 2;
    if (s[i] == 'T' || s[i] == 't') {
        ++i;
    } else if (s[i] == ' ' || s[i] == '\t') {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    } else {
        return false;
    }
    k = one_or_two_digits(s, i);
    if (!k || i + k >= s.size() || s[i + k] != ':') return false;
    out.hour = s.substr(i, k);
    i += k + 1;
    for (std::string_view* field : {&out.minute, &out.second}) {
        if (i + 2 > s.size() || !digit(s[i]) || !digit(s[i + 1])) return false;
        *field = s.substr(i, 2);
        i += 2;
        if (field == &out.minute) {
            if (i >= s.size() || s[i] != ':') return false;
            ++i;
        }
    }
    if (i < s.size() && s[i] == '.') {
        size_t from = ++i;
        while (i < s.size() && digit(s[i])) ++i;
        out.fraction = s.substr(from, i - from);
    }
    if (i == s.size()) return true;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i < s.size() && s[i] == 'Z') {
        out.tz = s.substr(i, 1);
        return i + 1 == s.size();
    }
    if (i >= s.size() || !sign_char(s[i])) return false;
    const size_t tz_from = i;
    out.tz_sign = s.substr(i, 1);
    ++i;
    k = one_or_two_digits(s, i);
    if (!k) return false;
    out.tz_hour = s.substr(i, k);
    i += k;
    if (i < s.size() && s[i] == ':') {
        if (i + 3 != s.size() || !digit(s[i + 1]) || !digit(s[i + 2])) return false;
        out.tz_minute = s.substr(i + 1, 2);
        i += 3;
    }
    out.tz = s.substr(tz_from, i - tz_from);
    return i == s.size();
}

// Kept out of line: dates are rare in a datafile, and the resolver's
// common paths stay small enough to inline.
[[gnu::noinline]] bool full_timestamp(std::string_view s) {
    Stamp stamp;
    return match_timestamp(s, stamp);
}

bool is_timestamp(std::string_view s) {
    return s.size() >= 8 && s[4] == '-' && digit(s[3]) && full_timestamp(s);
}

// [-+]?0o[0-7_]+
bool is_octal_o(std::string_view s) {
    const size_t i = !s.empty() && sign_char(s[0]) ? 1 : 0;
    if (s.size() < i + 3 || s[i] != '0' || s[i + 1] != 'o') return false;
    for (size_t j = i + 2; j < s.size(); ++j) {
        if (!((s[j] >= '0' && s[j] <= '7') || s[j] == '_')) return false;
    }
    return true;
}

// The tag the implicit resolver gives a plain scalar, tried in the order
// the resolver keeps for its first character.
Kind resolve_plain(std::string_view s, bool octal_o) {
    // A plain scalar never ends with a line break; '$' would match before
    // one, which no rule below checks for.
    if (!s.empty() && s.back() == '\n') return Kind::decline;
    if (s.empty()) return Kind::null;
    switch (s[0]) {
        case 'y': case 'Y': case 't': case 'T': case 'f': case 'F': case 'o': case 'O':
            return is_bool(s) ? Kind::boolean : Kind::string;
        case 'n': case 'N':
            if (is_bool(s)) return Kind::boolean;
            return is_null(s) ? Kind::null : Kind::string;
        case '~':
            return is_null(s) ? Kind::null : Kind::string;
        case '-': case '+':
            if (is_float(s)) return Kind::real;
            return is_int(s) || (octal_o && is_octal_o(s)) ? Kind::integer : Kind::string;
        case '.':
            return is_float(s) ? Kind::real : Kind::string;
        case '<':
            return s == "<<" ? Kind::decline : Kind::string;  // a merge key
        case '=':
            return s == "=" ? Kind::decline : Kind::string;   // the value tag, which nothing constructs
        case '!': case '&': case '*':
            return s.size() == 1 ? Kind::decline : Kind::string;  // the yaml tag, likewise
        default:
            if (digit(s[0])) {
                if (is_float(s)) return Kind::real;
                if (is_int(s)) return Kind::integer;
                if (is_timestamp(s)) return Kind::timestamp;
                return octal_o && is_octal_o(s) ? Kind::integer : Kind::string;
            }
            return Kind::string;
    }
}

constexpr std::string_view standard_prefix = "tag:yaml.org,2002:";

// The kind a scalar with an explicit tag is built as: the standard tag's
// constructor, over text the implicit pattern for it would take too (so
// that the build above is exact); any other text, or any other tag, is
// left to the other roads, which construct it or raise.
Kind tagged_kind(std::string_view tag, std::string_view s) {
    if (!tag.starts_with(standard_prefix)) return Kind::decline;
    tag.remove_prefix(standard_prefix.size());
    if (tag == "str") return Kind::string;
    if (tag == "binary") return Kind::binary;
    if (tag == "null") return Kind::null;  // whatever the text
    if (tag == "int") return is_int(s) ? Kind::integer : Kind::decline;
    if (tag == "float") return is_float(s) ? Kind::real : Kind::decline;
    if (tag == "timestamp") return full_timestamp(s) ? Kind::timestamp : Kind::decline;
    if (tag == "bool") {
        // The constructor looks the lowered text up among the words.
        std::string lowered(s);
        for (char& c : lowered) {
            if (static_cast<unsigned char>(c) >= 0x80) return Kind::decline;
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return is_bool(lowered) ? Kind::boolean : Kind::decline;
    }
    return Kind::decline;
}

// A plain key the resolver gives the value tag ("="): flatten_mapping turns
// it into a str before the mapping's keys are built.
Kind key_kind(std::string_view s) { return s == "=" ? Kind::string : Kind::decline; }

// The kind of collection a standard tag on one builds: its own kind, or a
// set from a mapping, or a list of pairs from a sequence.  Any other tag
// is declined: the constructor refuses the node, or it is not ours.
[[gnu::noinline]] Build tagged_build(std::string_view tag, bool mapping) {
    if (!tag.starts_with(standard_prefix)) throw Decline{};
    tag.remove_prefix(standard_prefix.size());
    if (mapping && tag == "map") return Build::plain;
    if (mapping && tag == "set") return Build::set;
    if (!mapping && tag == "seq") return Build::plain;
    if (!mapping && (tag == "omap" || tag == "pairs")) return Build::pairs;
    throw Decline{};
}

std::string without_underscores(std::string_view s, bool lower) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        if (c == '_') continue;
        out.push_back(lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

py::object int_from(const std::string& digits, int base) {
    if (base == 10 && digits.size() <= 18) {
        long long n = 0;
        for (char c : digits) n = n * 10 + (c - '0');
        return steal(PyLong_FromLongLong(n));
    }
    char* end = nullptr;
    py::object out = steal(PyLong_FromString(digits.c_str(), &end, base));
    if (end != digits.c_str() + digits.size()) throw Decline{};
    return out;
}

// The safe constructor's int: underscores dropped, sign, then the base its
// prefix names, or base 60 between colons.
py::object construct_int(std::string_view s) {
    std::string v = without_underscores(s, false);
    const bool negative = v[0] == '-';
    std::string r = sign_char(v[0]) ? v.substr(1) : v;
    py::object out;
    if (r == "0") return steal(PyLong_FromLong(0));
    if (r.starts_with("0b")) {
        out = int_from(r.substr(2), 2);
    } else if (r.starts_with("0x")) {
        out = int_from(r.substr(2), 16);
    } else if (r[0] == '0') {
        out = int_from(r, 8);
    } else if (r.find(':') != std::string::npos) {
        // The constructor refuses too many places; far fewer are left to it.
        if (std::count(r.begin(), r.end(), ':') > 100) throw Decline{};
        out = steal(PyLong_FromLong(0));
        py::object base = steal(PyLong_FromLong(1));
        py::object sixty = steal(PyLong_FromLong(60));
        size_t end = r.size();
        while (true) {
            size_t colon = r.rfind(':', end - 1);
            size_t from = colon == std::string::npos ? 0 : colon + 1;
            py::object part = int_from(r.substr(from, end - from), 10);
            py::object term = steal(PyNumber_Multiply(part.ptr(), base.ptr()));
            out = steal(PyNumber_Add(out.ptr(), term.ptr()));
            base = steal(PyNumber_Multiply(base.ptr(), sixty.ptr()));
            if (colon == std::string::npos) break;
            end = colon;
        }
    } else {
        out = int_from(r, 10);
    }
    if (negative) out = steal(PyNumber_Negative(out.ptr()));
    return out;
}

double double_from(const std::string& text) {
    char* end = nullptr;
    double d = PyOS_string_to_double(text.c_str(), &end, nullptr);
    if (d == -1.0 && PyErr_Occurred()) throw_error();
    if (end != text.c_str() + text.size()) throw Decline{};
    return d;
}

py::object construct_float(std::string_view s, py::handle nan_value, py::handle inf_value) {
    std::string v = without_underscores(s, true);
    const int sign = v[0] == '-' ? -1 : 1;
    std::string r = sign_char(v[0]) ? v.substr(1) : v;
    if (r == ".inf") {
        py::object factor = steal(PyLong_FromLong(sign));
        return steal(PyNumber_Multiply(factor.ptr(), inf_value.ptr()));
    }
    if (r == ".nan") return borrow(nan_value);
    if (r.find(':') != std::string::npos) {
        // Powers of 60 stay exact in a double up to the 13th; the
        // constructor multiplies by an int, exact at any size.
        std::vector<double> digits;
        size_t from = 0;
        while (true) {
            size_t colon = r.find(':', from);
            digits.push_back(double_from(r.substr(from, colon == std::string::npos ? std::string::npos : colon - from)));
            if (colon == std::string::npos) break;
            from = colon + 1;
        }
        if (digits.size() > 13) throw Decline{};
        double value = 0.0, base = 1.0;
        for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
            value += *it * base;
            base *= 60.0;
        }
        return steal(PyFloat_FromDouble(static_cast<double>(sign) * value));
    }
    return steal(PyFloat_FromDouble(static_cast<double>(sign) * double_from(r)));
}

int field_value(std::string_view digits) {
    int n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    return n;
}

// The safe constructor's timestamp: a date when there is no time; else a
// datetime with the fraction cut or padded to microseconds, in the zone
// the scalar names (UTC for Z) or naive.  Values out of range fail there,
// and are declined here so that the other roads raise.
[[gnu::noinline]] py::object construct_timestamp(std::string_view s) {
    Stamp f;
    if (!match_timestamp(s, f)) throw Decline{};
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI) throw_error();
    }
    const int year = field_value(f.year), month = field_value(f.month), day = field_value(f.day);
    if (f.hour.empty()) return steal(PyDate_FromDate(year, month, day));
    int fraction = 0;
    if (!f.fraction.empty()) {
        std::string six(f.fraction.substr(0, 6));
        six.resize(6, '0');
        fraction = field_value(six);
    }
    py::object zone = py::none();
    if (!f.tz_sign.empty()) {
        const int offset = field_value(f.tz_hour) * 3600 + field_value(f.tz_minute) * 60;
        py::object delta = steal(PyDelta_FromDSU(0, f.tz_sign == "-" ? -offset : offset, 0));
        zone = steal(PyTimeZone_FromOffset(delta.ptr()));
    } else if (!f.tz.empty()) {
        zone = borrow(PyDateTime_TimeZone_UTC);
    }
    return steal(PyDateTimeAPI->DateTime_FromDateAndTime(year, month, day, field_value(f.hour), field_value(f.minute),
                                                          field_value(f.second), fraction, zone.ptr(),
                                                          PyDateTimeAPI->DateTimeType));
}

// The constructor's base64: the text must be ASCII, and is decoded as
// base64.decodebytes decodes it; text it refuses is declined, so that the
// other roads raise.
[[gnu::noinline]] py::object construct_binary(std::string_view s, const Request& rq) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) throw Decline{};
    }
    if (!rq.decode_base64) throw Decline{};
    py::object raw = steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    return steal(PyObject_CallOneArg(rq.decode_base64.ptr(), raw.ptr()));
}

// The safe constructor's data for a scalar of the given kind.  Inlined:
// it is the one-pass build's step for every scalar.
[[gnu::always_inline]] inline py::object scalar_data(Kind kind, std::string_view text, const Request& rq) {
    switch (kind) {
        case Kind::null: return py::none();
        case Kind::boolean: {
            // One of the words in any case: "on" is the only true one of
            // two letters.
            const char c = text[0];
            return py::bool_(c == 'y' || c == 'Y' || c == 't' || c == 'T' ||
                             ((c == 'o' || c == 'O') && text.size() == 2));
        }
        case Kind::integer: return construct_int(text);
        case Kind::real: return construct_float(text, rq.nan_value, rq.inf_value);
        case Kind::timestamp: return construct_timestamp(text);
        case Kind::binary: return construct_binary(text, rq);
        case Kind::string:
            return steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
        case Kind::decline: break;
    }
    throw Decline{};
}

// The stream as the UTF-8 bytes libyaml reads; `keep` holds them where the
// text had to be encoded.
std::string_view stream_bytes(py::handle text, py::object& keep) {
    if (PyUnicode_Check(text.ptr())) {
        if (PyUnicode_IS_ASCII(text.ptr())) {
            return {static_cast<const char*>(PyUnicode_DATA(text.ptr())),
                    static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))};
        }
        keep = steal(PyUnicode_AsUTF8String(text.ptr()));
        return {PyBytes_AS_STRING(keep.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(keep.ptr()))};
    }
    return {PyBytes_AS_STRING(text.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(text.ptr()))};
}

// The other roads' mark of an empty flow-mapping value, counted over the
// text as str, as the marks' indexes count it; `decoded` keeps that str.
void flow_value_mark(py::handle text, py::object& decoded, const yaml_mark_t& key_end, const yaml_mark_t& start,
                     size_t& out_line, size_t& out_column) {
    if (!decoded) {
        decoded = PyUnicode_Check(text.ptr())
                      ? borrow(text)
                      : steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(text.ptr()), PyBytes_GET_SIZE(text.ptr()), "strict"));
    }
    auto at = static_cast<Py_ssize_t>(key_end.index);
    auto line = static_cast<Py_ssize_t>(key_end.line), column = static_cast<Py_ssize_t>(key_end.column);
    if (empty_flow_value_mark(decoded.ptr(), static_cast<Py_ssize_t>(start.index), at, line, column)) {
        out_line = static_cast<size_t>(line);
        out_column = static_cast<size_t>(column);
    }
}

// A document that names no version and no tag handles: the resolver and
// the tags then read as the other roads read them.
void without_directives(const yaml_event_t& start) {
    if (start.data.document_start.version_directive ||
        start.data.document_start.tag_directives.start != start.data.document_start.tag_directives.end) {
        throw Decline{};
    }
}

class Parser {
public:
    Parser() {
        if (!yaml_parser_initialize(&parser_)) throw Decline{};
    }
    ~Parser() {
        if (has_event_) yaml_event_delete(&event_);
        yaml_parser_delete(&parser_);
    }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // The encoding is left to libyaml to find, as PyYAML's libyaml parser
    // leaves it for str too: a leading byte-order mark is then no column.
    // Reads from `text` (str or bytes; `keep` holds its UTF-8 form while
    // the parser reads it) up to past the stream's start.
    void open(py::handle text, py::object& keep) {
        const std::string_view bytes = stream_bytes(text, keep);
        yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        if (next().type != YAML_STREAM_START_EVENT) throw Decline{};
    }

    const yaml_event_t& next() {
        if (has_event_) yaml_event_delete(&event_);
        has_event_ = false;
        if (!yaml_parser_parse(&parser_, &event_)) throw Decline{};
        has_event_ = true;
        return event_;
    }

private:
    yaml_parser_t parser_{};
    yaml_event_t event_{};
    bool has_event_ = false;
};

// Every document of the stream, in order: the data in `data` and, when
// recording, each document's records in `records`.  `build(start, records)`
// builds one document from its start event to its end, recording into the
// new dict `records` (a null object when not recording).
template <class BuildDocument>
Result read_stream(Parser& parser, const Request& rq, py::object& utf8, BuildDocument&& build) {
    parser.open(rq.text, utf8);
    Result result;
    result.data = steal(PyList_New(0));
    if (rq.recording) result.records = steal(PyList_New(0));
    while (true) {
        const yaml_event_t& e = parser.next();
        if (e.type == YAML_STREAM_END_EVENT) break;
        if (e.type != YAML_DOCUMENT_START_EVENT) throw Decline{};
        py::object records = rq.recording ? steal(PyDict_New()) : py::object();
        py::object data = build(e, records);
        if (PyList_Append(result.data.ptr(), data.ptr()) < 0) throw_error();
        if (records && PyList_Append(result.records.ptr(), records.ptr()) < 0) throw_error();
    }
    result.taken = true;
    return result;
}

struct Frame {
    bool mapping = false;
    Build build = Build::plain;
    bool flow = false;
    py::object data;     // the list or dict being filled
    py::object records;  // where the records of its keys or elements go
    Py_ssize_t index = 0;  // elements placed, or pairs of a mapping
    bool has_key = false;
    py::object key, key_record;
    yaml_mark_t key_end{};
    // A set: the set itself, while `data` holds the mapping it is filled
    // from.
    py::object target;
};

class Builder {
public:
    explicit Builder(const Request& request) : rq_(request) {}

    Result run() {
        parser_.open(rq_.text, utf8_);
        Result result;
        if (rq_.recording) result.records = steal(PyDict_New());
        records_ = result.records;
        const yaml_event_t* e = &parser_.next();
        result.data = py::none();
        if (e->type == YAML_DOCUMENT_START_EVENT) {
            without_directives(*e);
            result.data = document();
            if (parser_.next().type != YAML_DOCUMENT_END_EVENT) throw Decline{};
            e = &parser_.next();
        }
        // A second document is the other roads' error to raise.
        if (e->type != YAML_STREAM_END_EVENT) throw Decline{};
        result.taken = true;
        return result;
    }

    // Every document of the stream, each built in one pass.
    Result run_stream() {
        return read_stream(parser_, rq_, utf8_, [&](const yaml_event_t& start, const py::object& records) {
            without_directives(start);
            records_ = records;
            py::object data = document();
            if (parser_.next().type != YAML_DOCUMENT_END_EVENT) throw Decline{};
            return data;
        });
    }

private:
    // The root node and everything below it.
    py::object document() {
        py::object root;
        while (true) {
            const yaml_event_t& e = parser_.next();
            switch (e.type) {
                case YAML_SCALAR_EVENT: {
                    py::object value = scalar(e);
                    if (stack_.empty()) return value;
                    break;
                }
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT: {
                    py::object value = collection(e);
                    if (stack_.size() == 1) root = value;
                    break;
                }
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    if (stack_.back().build != Build::plain) finish(stack_.back());
                    stack_.pop_back();
                    if (stack_.empty()) return root;
                    break;
                case YAML_ALIAS_EVENT:
                    throw Restart{};
                default:
                    throw Decline{};
            }
        }
    }

    py::object number(size_t n) {
        if (n < 256) return steal(PyLong_FromSize_t(n));
        if (n != cached_n_ || !cached_number_) {
            cached_n_ = n;
            cached_number_ = steal(PyLong_FromSize_t(n));
        }
        return cached_number_;
    }

    py::object record_at(size_t line, size_t column) {
        py::object l = number(line);
        py::object c = steal(PyLong_FromSize_t(column));
        return rq_.new_record(rq_.ctx, rq_.file, l, c);
    }

    // Where the records of the node starting at `mark` go: for an element
    // its own element record (made here, at its index), for a value its
    // key's record, for the root the document's records.  A key's own
    // record is made once the key is known (see place()).
    py::object parent_records(const yaml_mark_t& mark) {
        if (stack_.empty()) return records_;
        Frame& top = stack_.back();
        if (top.mapping) return top.has_key ? top.key_record : py::object();
        if (!rq_.recording) return py::object();
        py::object element = record_at(mark.line, mark.column);
        py::object index = steal(PyLong_FromSsize_t(top.index));
        if (PyDict_SetItem(top.records.ptr(), index.ptr(), element.ptr()) < 0) throw_error();
        return element;
    }

    // Puts a constructed node into its parent collection.
    void place(py::handle value, const yaml_event_t& e) {
        if (stack_.empty()) return;
        Frame& top = stack_.back();
        if (!top.mapping) {
            if (PyList_Append(top.data.ptr(), value.ptr()) < 0) throw_error();
            ++top.index;
            return;
        }
        if (!top.has_key) {
            top.has_key = true;
            top.key = borrow(value);
            top.key_end = e.end_mark;
            return;
        }
        if (PyDict_SetItem(top.data.ptr(), top.key.ptr(), value.ptr()) < 0) throw_error();
        ++top.index;  // pairs read (see finish())
        top.has_key = false;
        top.key = py::object();
        top.key_record = py::object();
    }

    py::object scalar(const yaml_event_t& e) {
        const auto& s = e.data.scalar;
        if (s.anchor) throw Restart{};
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        const bool is_key = !stack_.empty() && stack_.back().mapping && !stack_.back().has_key;
        Kind kind = s.tag ? tagged_kind(reinterpret_cast<const char*>(s.tag), text)
                          : s.plain_implicit ? resolve_plain(text, rq_.octal_o) : Kind::string;
        if (kind == Kind::decline && is_key && !s.tag && s.plain_implicit) {
            if (text == "<<") throw Restart{};
            // The pairs' constructor reads an element's pair unflattened:
            // its "=" keeps the value tag, which nothing constructs.
            if (stack_.back().build != Build::pair) kind = key_kind(text);
        }
        py::object value = scalar_data(kind, text, rq_);
        if (rq_.recording) {
            size_t line = e.start_mark.line, column = e.start_mark.column;
            if (!is_key && !stack_.empty() && stack_.back().flow && s.length == 0 &&
                e.start_mark.index == e.end_mark.index) {
                flow_value_mark(rq_.text, decoded_, stack_.back().key_end, e.start_mark, line, column);
            }
            py::object record = record_at(line, column);
            py::object parent = is_key ? stack_.back().records : parent_records(e.start_mark);
            if (PyDict_SetItem(parent.ptr(), value.ptr(), record.ptr()) < 0) throw_error();
            if (is_key) stack_.back().key_record = record;
        }
        place(value, e);
        return value;
    }

    py::object collection(const yaml_event_t& e) {
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        if (mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor) throw Restart{};
        // A collection's explicit tag is taken where it names the kind it
        // already is, which the constructor builds as it builds it untagged,
        // or a set or list of pairs of that kind.
        const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        Build build = Build::plain;
        if (!stack_.empty() && stack_.back().build == Build::pairs) {
            // The pairs' constructor reads an element's one pair whatever
            // the element's tag.
            if (!mapping) throw Decline{};
            build = Build::pair;
        } else if (tag) {
            build = tagged_build(reinterpret_cast<const char*>(tag), mapping);
        }
        // Only scalars make keys the constructor can hash.
        if (!stack_.empty() && stack_.back().mapping && !stack_.back().has_key) throw Decline{};
        if (stack_.size() >= max_depth) throw Decline{};
        py::object records = rq_.recording ? parent_records(e.start_mark) : py::object();
        if (build == Build::pair) return pair_frame(e);
        py::object value = steal(mapping ? PyDict_New() : PyList_New(0));
        Frame frame;
        if (build == Build::set) {
            // Filled from the mapping once it is read, as the constructor
            // fills it: the set is what the parent holds.
            frame.target = steal(PySet_New(nullptr));
            frame.data = std::move(value);
            value = frame.target;
        } else {
            frame.data = value;
        }
        place(value, e);
        frame.mapping = mapping;
        frame.build = build;
        frame.flow = mapping && e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        frame.records = std::move(records);
        stack_.push_back(std::move(frame));
        return value;
    }

    // -- Sets and pairs ---------------------------------------------------

    // An element of a list of pairs: a mapping whose one pair is built as
    // a tuple.  The constructor reads its key and value without
    // constructing the mapping, so nothing below the element's own record
    // reaches the tree: their records go to a dict of their own, dropped.
    [[gnu::noinline]] py::object pair_frame(const yaml_event_t& e) {
        ++stack_.back().index;
        Frame frame;
        if (rq_.recording) frame.records = steal(PyDict_New());
        frame.mapping = true;
        frame.build = Build::pair;
        frame.data = steal(PyDict_New());
        frame.flow = e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        stack_.push_back(std::move(frame));
        return py::none();
    }

    // At the end of a set or a pair, what the constructor does with what
    // it has read.
    [[gnu::noinline]] void finish(Frame& top) {
        if (top.build == Build::set) {
            py::object update = intern("update");
            steal(PyObject_CallMethodOneArg(top.target.ptr(), update.ptr(), top.data.ptr()));
        } else if (top.build == Build::pair) {
            // The constructor refuses any other number of pairs.
            if (top.index != 1) throw Decline{};
            py::object pair = steal(PyTuple_New(2));
            for_each_dict_item(top.data, [&](const py::object& key, const py::object& value) {
                tuple_fill(pair, 0, key);
                tuple_fill(pair, 1, value);
            });
            if (PyList_Append(stack_[stack_.size() - 2].data.ptr(), pair.ptr()) < 0) throw_error();
        } else if (top.build == Build::pairs) {
            // Every element must have been a pair: a scalar element went
            // into the list as itself, and no scalar is built as a tuple.
            for_each_in_list(top.data, [&](const py::object& item) {
                if (!PyTuple_CheckExact(item.ptr())) throw Decline{};
            });
        }
    }

    const Request& rq_;
    py::object utf8_;  // the text as UTF-8, when it is str and not ASCII; the parser reads it
    Parser parser_;
    std::vector<Frame> stack_;
    py::object records_;
    py::object decoded_;
    size_t cached_n_ = 0;
    py::object cached_number_;
};

// ---------------------------------------------------------------------------
// Anchors, aliases and merge keys
// ---------------------------------------------------------------------------
//
// An alias makes the document a graph: one node reached from several
// places, built once and shared, and recorded once per place it is reached
// from, in the order the safe constructor reaches it.  That order is the
// constructor's: a collection is made empty where it is first reached and
// filled later, collections queued in the order they were made
// (construct_document's rounds of state generators); a mapping's merge keys
// are resolved on its nodes (flatten_mapping) just before it is filled.
// The records follow the loader's recording, which runs at every reach of
// a node, built or not: a scalar files its record (one per node) under its
// data in the records of whatever reached it last; a mapping points its
// keys at the records its own records go into and its values at their
// keys' records; a sequence makes a record per element at every reach.
// Nodes only merged into a mapping are never reached, so their keys file
// no record there.  An empty value of a flow mapping is marked where the
// plain parser marks it, right after the ':' after its key's own text, as
// the one-pass build marks it.

struct Node {
    enum class Type : unsigned char { scalar, merge, sequence, mapping };
    Type type = Type::scalar;
    Build build = Build::plain;  // a collection's: plain, set or pairs
    bool flow = false;
    bool flattened = false;
    bool value_key = false;  // a "=" key, a str once its mapping is flattened
    size_t line = 0, column = 0;
    py::object data;          // a scalar's from the start, a collection's once reached
    py::object record;        // a scalar's own record
    py::object parent;        // where the records of this node go
    std::vector<size_t> items;  // elements, or keys and values in turn
};

class GraphBuilder {
public:
    explicit GraphBuilder(const Request& request) : rq_(request) {}

    Result run() {
        parser_.open(rq_.text, utf8_);
        Result result;
        result.data = py::none();
        if (rq_.recording) result.records = steal(PyDict_New());
        const yaml_event_t* e = &parser_.next();
        if (e->type == YAML_DOCUMENT_START_EVENT) {
            const size_t root = document(*e);
            if (parser_.next().type != YAML_STREAM_END_EVENT) throw Decline{};
            result.data = construct(root, result.records);
        } else if (e->type != YAML_STREAM_END_EVENT) {
            throw Decline{};
        }
        result.taken = true;
        return result;
    }

    // Every document of the stream, as Builder::run_stream gives them.
    // Each document is composed and built before the next is read, with
    // anchors of its own: an alias to an earlier document's anchor is the
    // other roads' error to raise.
    Result run_stream() {
        return read_stream(parser_, rq_, utf8_, [&](const yaml_event_t& start, const py::object& records) {
            nodes_.clear();
            anchors_.clear();
            queue_.clear();
            const size_t root = document(start);
            return construct(root, records);
        });
    }

private:
    // A document's nodes, from its start event to its end; returns the root.
    size_t document(const yaml_event_t& start) {
        without_directives(start);
        const size_t root = compose();
        if (parser_.next().type != YAML_DOCUMENT_END_EVENT) throw Decline{};
        return root;
    }

    struct Open {
        size_t node;
        bool has_key = false;
        size_t key = 0;
        yaml_mark_t key_end{};  // where the key ends here, an alias's own end for an alias
    };

    // The document's nodes, as the composer makes them; returns the root.
    size_t compose() {
        std::vector<Open> open;
        while (true) {
            const yaml_event_t& e = parser_.next();
            const bool is_key = !open.empty() && nodes_[open.back().node].type == Node::Type::mapping &&
                                !open.back().has_key;
            size_t n;
            switch (e.type) {
                case YAML_ALIAS_EVENT: {
                    // An undefined alias is the other roads' error to raise.
                    auto found = anchors_.find(reinterpret_cast<const char*>(e.data.alias.anchor));
                    if (found == anchors_.end()) throw Decline{};
                    n = found->second;
                    // A collection is an unhashable key.
                    if (is_key && nodes_[n].type != Node::Type::scalar) throw Decline{};
                    break;
                }
                case YAML_SCALAR_EVENT:
                    n = scalar(e, is_key, open);
                    break;
                case YAML_SEQUENCE_START_EVENT:
                case YAML_MAPPING_START_EVENT:
                    if (is_key || open.size() >= max_depth) throw Decline{};
                    n = collection(e, !open.empty() && nodes_[open.back().node].build == Build::pairs);
                    if (!open.empty()) attach(open.back(), n, e.end_mark);
                    open.push_back(Open{n});
                    continue;
                case YAML_SEQUENCE_END_EVENT:
                case YAML_MAPPING_END_EVENT:
                    n = open.back().node;
                    open.pop_back();
                    if (open.empty()) return n;
                    continue;
                default:
                    throw Decline{};
            }
            if (open.empty()) return n;
            attach(open.back(), n, e.end_mark);
        }
    }

    void attach(Open& top, size_t n, const yaml_mark_t& end) {
        Node& parent = nodes_[top.node];
        if (parent.type == Node::Type::sequence) {
            parent.items.push_back(n);
        } else if (!top.has_key) {
            top.has_key = true;
            top.key = n;
            top.key_end = end;
        } else {
            parent.items.push_back(top.key);
            parent.items.push_back(n);
            top.has_key = false;
        }
    }

    // A repeated anchor is the other roads' error to raise.
    void anchor(const yaml_char_t* name, size_t n) {
        if (name && !anchors_.emplace(reinterpret_cast<const char*>(name), n).second) throw Decline{};
    }

    size_t scalar(const yaml_event_t& e, bool is_key, const std::vector<Open>& open) {
        const auto& s = e.data.scalar;
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        Node node;
        node.line = e.start_mark.line;
        node.column = e.start_mark.column;
        Kind kind = s.tag ? tagged_kind(reinterpret_cast<const char*>(s.tag), text)
                          : s.plain_implicit ? resolve_plain(text, rq_.octal_o) : Kind::string;
        // A merge or value key that is also reached elsewhere would be built
        // there as what its tag makes it; such a document is left.
        if (kind == Kind::decline && is_key && !s.tag && s.plain_implicit && !s.anchor) {
            if (text == "<<") {
                node.type = Node::Type::merge;
            } else {
                kind = key_kind(text);
                node.value_key = kind != Kind::decline;
            }
        }
        if (node.type != Node::Type::merge) node.data = scalar_data(kind, text, rq_);
        // The plain parser's mark, as the one-pass build gives it.
        if (!is_key && !open.empty() && nodes_[open.back().node].flow && s.length == 0 &&
            e.start_mark.index == e.end_mark.index) {
            flow_value_mark(rq_.text, decoded_, open.back().key_end, e.start_mark, node.line, node.column);
        }
        nodes_.push_back(std::move(node));
        anchor(s.anchor, nodes_.size() - 1);
        return nodes_.size() - 1;
    }

    // `in_pairs`: an element of a list of pairs, whose tag the pairs'
    // constructor never reads; one with an anchor may be reached elsewhere,
    // and built there as its tag says.
    size_t collection(const yaml_event_t& e, bool in_pairs) {
        const bool mapping = e.type == YAML_MAPPING_START_EVENT;
        const yaml_char_t* tag = mapping ? e.data.mapping_start.tag : e.data.sequence_start.tag;
        const yaml_char_t* anchored = mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor;
        Node node;
        if (tag && !(in_pairs && mapping && !anchored)) node.build = tagged_build(reinterpret_cast<const char*>(tag), mapping);
        node.type = mapping ? Node::Type::mapping : Node::Type::sequence;
        node.flow = mapping && e.data.mapping_start.style == YAML_FLOW_MAPPING_STYLE;
        node.line = e.start_mark.line;
        node.column = e.start_mark.column;
        nodes_.push_back(std::move(node));
        // Registered before its content, which may refer to it.
        anchor(anchored, nodes_.size() - 1);
        return nodes_.size() - 1;
    }

    py::object construct(size_t root, py::handle records) {
        if (records) nodes_[root].parent = borrow(records);
        py::object data = construct_object(root);
        for (size_t i = 0; i < queue_.size(); ++i) fill(queue_[i]);
        return data;
    }

    // A reach of a node: it is recorded again, built the first time.
    py::object construct_object(size_t n) {
        if (rq_.recording) record_node(n);
        Node& node = nodes_[n];
        switch (node.type) {
            case Node::Type::scalar:
                if (rq_.recording && node.parent) set_item(node.parent, node.data, node.record);
                break;
            case Node::Type::sequence:
            case Node::Type::mapping:
                if (!node.data) {
                    node.data = steal(node.build == Build::set               ? PySet_New(nullptr)
                                      : node.type == Node::Type::mapping ? PyDict_New()
                                                                         : PyList_New(0));
                    queue_.push_back(n);
                }
                break;
            case Node::Type::merge:
                throw Decline{};  // dropped by flatten() before any key is built
        }
        return node.data;
    }

    void record_node(size_t n) {
        Node& node = nodes_[n];
        if (node.type == Node::Type::scalar || node.type == Node::Type::merge) {
            if (!node.record) node.record = record_at(node);
            return;
        }
        // Taken before the node, reached again from within itself, is
        // pointed elsewhere.
        const py::object parent = node.parent;
        if (node.type == Node::Type::sequence) {
            for (size_t i = 0; i < node.items.size(); ++i) {
                Node& element = nodes_[node.items[i]];
                py::object record = record_at(element);
                if (parent) set_item(parent, steal(PyLong_FromSize_t(i)), record);
                element.parent = std::move(record);
            }
            return;
        }
        for (size_t i = 0; i < node.items.size(); i += 2) {
            Node& key = nodes_[node.items[i]];
            Node& value = nodes_[node.items[i + 1]];
            if (!key.record) key.record = record_at(key);
            if (parent) key.parent = parent;
            value.parent = key.record;
        }
    }

    void fill(size_t n) {
        if (nodes_[n].type == Node::Type::sequence) {
            if (nodes_[n].build == Build::pairs) return fill_pairs(n);
            for (size_t i = 0; i < nodes_[n].items.size(); ++i) {
                py::object value = construct_object(nodes_[n].items[i]);
                if (PyList_Append(nodes_[n].data.ptr(), value.ptr()) < 0) throw_error();
            }
            return;
        }
        flatten(n, 0);
        // A set is filled from the mapping once it is built, as the
        // constructor fills it.
        const bool set = nodes_[n].build == Build::set;
        py::object target = set ? steal(PyDict_New()) : nodes_[n].data;
        for (size_t i = 0; i < nodes_[n].items.size(); i += 2) {
            py::object key = construct_object(nodes_[n].items[i]);
            py::object value = construct_object(nodes_[n].items[i + 1]);
            if (PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
        }
        if (set) {
            py::object update = intern("update");
            steal(PyObject_CallMethodOneArg(nodes_[n].data.ptr(), update.ptr(), target.ptr()));
        }
    }

    // The pairs' constructor: each element a mapping of one pair as it
    // stands now (flattened only where something merged it or built it as a
    // mapping), its key and value built, the mapping itself never reached.
    [[gnu::noinline]] void fill_pairs(size_t n) {
        for (size_t i = 0; i < nodes_[n].items.size(); ++i) {
            const Node& element = nodes_[nodes_[n].items[i]];
            if (element.type != Node::Type::mapping || element.items.size() != 2) throw Decline{};
            const size_t key_node = element.items[0], value_node = element.items[1];
            if (nodes_[key_node].value_key && !element.flattened) throw Decline{};
            py::object key = construct_object(key_node);
            py::object value = construct_object(value_node);
            py::object pair = steal(PyTuple_New(2));
            tuple_fill(pair, 0, key);
            tuple_fill(pair, 1, value);
            if (PyList_Append(nodes_[n].data.ptr(), pair.ptr()) < 0) throw_error();
        }
    }

    // flatten_mapping: the last merge key's mapping, or its mappings last
    // first, each flattened first, give their pairs (each key node once)
    // ahead of the mapping's own; the merge keys are dropped.
    void flatten(size_t n, size_t depth) {
        if (nodes_[n].flattened) return;
        if (depth >= max_depth) throw Decline{};
        size_t merged = 0;
        bool any = false;
        std::vector<size_t> own;
        for (size_t i = 0; i < nodes_[n].items.size(); i += 2) {
            const size_t key = nodes_[n].items[i], value = nodes_[n].items[i + 1];
            if (nodes_[key].type == Node::Type::merge) {
                merged = value;
                any = true;
            } else {
                own.push_back(key);
                own.push_back(value);
            }
        }
        if (!any) {
            nodes_[n].flattened = true;
            return;
        }
        nodes_[n].items = std::move(own);
        std::vector<size_t> merge;
        std::unordered_set<size_t> seen;
        auto merge_items = [&](size_t source) {
            flatten(source, depth + 1);
            const std::vector<size_t>& items = nodes_[source].items;
            for (size_t i = 0; i < items.size(); i += 2) {
                if (seen.insert(items[i]).second) {
                    merge.push_back(items[i]);
                    merge.push_back(items[i + 1]);
                }
            }
        };
        // Anything else to merge is the other roads' error to raise.
        if (nodes_[merged].type == Node::Type::mapping) {
            merge_items(merged);
        } else if (nodes_[merged].type == Node::Type::sequence) {
            const std::vector<size_t> sources = nodes_[merged].items;
            for (auto it = sources.rbegin(); it != sources.rend(); ++it) {
                if (nodes_[*it].type != Node::Type::mapping) throw Decline{};
                merge_items(*it);
            }
        } else {
            throw Decline{};
        }
        if (!merge.empty()) {
            std::vector<size_t>& items = nodes_[n].items;
            merge.insert(merge.end(), items.begin(), items.end());
            items = std::move(merge);
        }
        nodes_[n].flattened = true;
    }

    py::object record_at(const Node& node) {
        py::object line = steal(PyLong_FromSize_t(node.line));
        py::object column = steal(PyLong_FromSize_t(node.column));
        return rq_.new_record(rq_.ctx, rq_.file, line, column);
    }

    static void set_item(py::handle target, py::handle key, py::handle value) {
        if (PyDict_SetItem(target.ptr(), key.ptr(), value.ptr()) < 0) throw_error();
    }

    const Request& rq_;
    py::object utf8_;  // the text as UTF-8, when it is str and not ASCII; the parser reads it
    Parser parser_;
    std::vector<Node> nodes_;
    std::unordered_map<std::string, size_t> anchors_;
    std::vector<size_t> queue_;  // collections made and not yet filled, in order
    py::object decoded_;
};

// A one-pass build that meets an anchor, alias or merge key starts again
// with the node-graph build, from the start of the stream: nothing of the
// first build is kept.
template <class Run>
Result load(const Request& request, Run run) {
    CollectorPause pause;
    try {
        try {
            Builder builder(request);
            return run(builder);
        } catch (const Restart&) {
        }
        GraphBuilder builder(request);
        return run(builder);
    } catch (const Decline&) {
        return {};
    } catch (py::error_already_set& error) {
        // A failure of the input: the other roads raise it as they word it.
        if (!error.matches(PyExc_Exception) || error.matches(PyExc_MemoryError)) throw;
        return {};
    }
}

}  // namespace

Result load_single(const Request& request) {
    return load(request, [](auto& builder) { return builder.run(); });
}

Result load_stream(const Request& request) {
    return load(request, [](auto& builder) { return builder.run_stream(); });
}

#endif

}  // namespace vandra::native_yaml
