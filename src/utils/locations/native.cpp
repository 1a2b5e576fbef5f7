// The located loader's native road (see native.hpp).  A document is built
// in one pass over libyaml's events, depth first.  Without anchors, aliases
// and merge keys every record receives the records of exactly one node, in
// that node's document order, so the order in which the safe constructor
// defers nested collections changes nothing a caller can see: the depth
// first build gives the same data and the same tree.  Whatever could make
// the two differ (anchors, aliases, tags, directives, merge keys, values
// whose construction could fail) is declined before anything is kept.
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
    void input(const unsigned char* data, size_t size) { yaml_parser_set_input_string(&parser_, data, size); }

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
        begin();
        Result result;
        if (rq_.recording) result.records = steal(PyDict_New());
        records_ = result.records;
        if (parser_.next().type != YAML_STREAM_START_EVENT) throw Decline{};
        const yaml_event_t* e = &parser_.next();
        result.data = py::none();
        if (e->type == YAML_DOCUMENT_START_EVENT) {
            if (e->data.document_start.version_directive ||
                e->data.document_start.tag_directives.start != e->data.document_start.tag_directives.end) {
                throw Decline{};
            }
            result.data = document();
            if (parser_.next().type != YAML_DOCUMENT_END_EVENT) throw Decline{};
            e = &parser_.next();
        }
        // A second document is the other roads' error to raise.
        if (e->type != YAML_STREAM_END_EVENT) throw Decline{};
        result.taken = true;
        return result;
    }

    // Every document of the stream: the data in `data` and the records of
    // each (when recording) in `records`, both lists in document order.
    Result run_stream() {
        begin();
        Result result;
        result.data = steal(PyList_New(0));
        if (rq_.recording) result.records = steal(PyList_New(0));
        if (parser_.next().type != YAML_STREAM_START_EVENT) throw Decline{};
        while (true) {
            const yaml_event_t& e = parser_.next();
            if (e.type == YAML_STREAM_END_EVENT) break;
            if (e.type != YAML_DOCUMENT_START_EVENT || e.data.document_start.version_directive ||
                e.data.document_start.tag_directives.start != e.data.document_start.tag_directives.end) {
                throw Decline{};
            }
            if (rq_.recording) {
                records_ = steal(PyDict_New());
                if (PyList_Append(result.records.ptr(), records_.ptr()) < 0) throw_error();
            }
            py::object data = document();
            if (PyList_Append(result.data.ptr(), data.ptr()) < 0) throw_error();
            if (parser_.next().type != YAML_DOCUMENT_END_EVENT) throw Decline{};
        }
        result.taken = true;
        return result;
    }

private:
    // Hands the text to the parser.
    void begin() {
        const unsigned char* data;
        size_t size;
        const bool is_str = PyUnicode_Check(rq_.text.ptr());
        if (is_str) {
            if (PyUnicode_IS_ASCII(rq_.text.ptr())) {
                data = static_cast<const unsigned char*>(PyUnicode_DATA(rq_.text.ptr()));
                size = static_cast<size_t>(PyUnicode_GET_LENGTH(rq_.text.ptr()));
            } else {
                utf8_ = steal(PyUnicode_AsUTF8String(rq_.text.ptr()));
                data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(utf8_.ptr()));
                size = static_cast<size_t>(PyBytes_GET_SIZE(utf8_.ptr()));
            }
        } else {
            data = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(rq_.text.ptr()));
            size = static_cast<size_t>(PyBytes_GET_SIZE(rq_.text.ptr()));
        }
        parser_.input(data, size);
    }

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
                default:
                    throw Decline{};  // aliases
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
        if (s.anchor) throw Decline{};
        std::string_view text(reinterpret_cast<const char*>(s.value), s.length);
        Kind kind = s.tag ? tagged_kind(reinterpret_cast<const char*>(s.tag), text)
                          : s.plain_implicit ? resolve_plain(text, rq_.octal_o) : Kind::string;
        py::object value;
        switch (kind) {
            case Kind::null: value = py::none(); break;
            case Kind::boolean: {
                // One of the words in any case: "on" is the only true one
                // of two letters.
                const char c = text[0];
                value = py::bool_(c == 'y' || c == 'Y' || c == 't' || c == 'T' ||
                                  ((c == 'o' || c == 'O') && text.size() == 2));
                break;
            }
            case Kind::integer: value = construct_int(text); break;
            case Kind::real: value = construct_float(text, rq_.nan_value, rq_.inf_value); break;
            case Kind::timestamp: value = construct_timestamp(text); break;
            case Kind::binary: value = construct_binary(text); break;
            case Kind::string:
                value = steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
                break;
            case Kind::decline: throw Decline{};
        }
        const bool is_key = !stack_.empty() && stack_.back().mapping && !stack_.back().has_key;
        if (rq_.recording) {
            size_t line = e.start_mark.line, column = e.start_mark.column;
            if (!is_key && !stack_.empty() && stack_.back().flow && s.length == 0 &&
                e.start_mark.index == e.end_mark.index) {
                flow_value_mark(stack_.back().key_end, e.start_mark, line, column);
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
        if (mapping ? e.data.mapping_start.anchor : e.data.sequence_start.anchor) throw Decline{};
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

    // The other roads' mark of an empty flow-mapping value, counted over
    // the text as str, as the marks' indexes count it.
    void flow_value_mark(const yaml_mark_t& key_end, const yaml_mark_t& start, size_t& out_line, size_t& out_column) {
        if (!decoded_) {
            decoded_ = PyUnicode_Check(rq_.text.ptr())
                           ? borrow(rq_.text)
                           : steal(PyUnicode_DecodeUTF8(PyBytes_AS_STRING(rq_.text.ptr()),
                                                        PyBytes_GET_SIZE(rq_.text.ptr()), "strict"));
        }
        auto at = static_cast<Py_ssize_t>(key_end.index);
        auto line = static_cast<Py_ssize_t>(key_end.line), column = static_cast<Py_ssize_t>(key_end.column);
        if (empty_flow_value_mark(decoded_.ptr(), static_cast<Py_ssize_t>(start.index), at, line, column)) {
            out_line = static_cast<size_t>(line);
            out_column = static_cast<size_t>(column);
        }
    }

    // -- Sets, pairs and binary scalars ----------------------------------

    // The constructor's base64: the text must be ASCII, and is decoded as
    // base64.decodebytes decodes it; text it refuses is declined, so that
    // the other roads raise.
    [[gnu::noinline]] py::object construct_binary(std::string_view s) {
        for (char c : s) {
            if (static_cast<unsigned char>(c) >= 0x80) throw Decline{};
        }
        if (!rq_.decode_base64) throw Decline{};
        py::object raw = steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
        return steal(PyObject_CallOneArg(rq_.decode_base64.ptr(), raw.ptr()));
    }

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

template <class Run>
Result load(const Request& request, Run run) {
    CollectorPause pause;
    try {
        Builder builder(request);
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
    return load(request, [](Builder& builder) { return builder.run(); });
}

Result load_stream(const Request& request) {
    return load(request, [](Builder& builder) { return builder.run_stream(); });
}

#endif

}  // namespace vandra::native_yaml
