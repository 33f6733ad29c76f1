// A small, strict JSON reader for checking log lines (tests and the
// log-line fuzz target): RFC 8259 only, nothing lenient. It refuses raw
// control characters in strings, unknown escapes, unpaired surrogate escapes,
// ill-formed UTF-8, leading zeros, NaN/Infinity, trailing commas, duplicate
// object keys (unless asked not to) and anything after the value. Written independently of the
// log writer so that it can judge it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumgate::testing::json {

struct Value {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    std::string text;  // String: the decoded UTF-8; Number: the literal; Bool: "true" or "false"
    std::vector<Value> items;       // Array elements, or Object members' values
    std::vector<std::string> keys;  // Object: the key of each of `items`, in order

    // Linear scan that returns the first match, which matters once duplicate keys are allowed. A
    // Value parsed from anything but an object has no keys and gives nullptr. The pointer refers
    // into `items`, so it is good only while this Value lives and `items` is unchanged.
    const Value* find(std::string_view key) const {
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == key) return &items[i];
        }
        return nullptr;
    }
};

// Code points of well-formed UTF-8: sequence length from the lead byte, then
// the decoded value must need exactly that length and be a scalar value.
inline bool valid_utf8(std::string_view s) {
    // The loop header has no step: `i` moves by the sequence length at the end of the body, so
    // every pass starts where a lead byte must stand.
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        // The top bits pick the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is
        // 4. A stray continuation byte such as 0x80, or 0xFF, gives 0 and is refused.
        std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        std::uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if ((c >> 6) != 0x2) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The smallest code point that needs n bytes. C0 AF decodes to 0x2F, below 0x80, so it is
        // refused as overlong; ED A0 80 decodes to 0xD800 and is refused as a surrogate.
        const std::uint32_t min = n == 1 ? 0 : n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

// Encodes without checking, so callers must pass a scalar value: a surrogate would come out as
// ill-formed bytes. U+00E9 takes the second branch and becomes C3 A9.
inline void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Bytes decoded as UTF-8 with every error replaced by U+FFFD, following the
// WHATWG Encoding Standard's decoder (one U+FFFD per maximal ill-formed
// subpart): the reference for what a log line must carry.
inline std::string decode_utf8_replacing(std::string_view bytes) {
    std::string out;
    std::uint32_t cp = 0;
    int needed = 0;
    int seen = 0;
    // The range accepted for the next continuation byte; some lead bytes narrow it.
    unsigned lower = 0x80;
    unsigned upper = 0xBF;
    // Runs one pass beyond the last byte, so that a sequence cut off by the end still yields its
    // single U+FFFD.
    for (std::size_t i = 0; i <= bytes.size();) {
        if (i == bytes.size()) {
            if (needed != 0) append_utf8(out, 0xFFFD);
            break;
        }
        const unsigned b = static_cast<unsigned char>(bytes[i]);
        if (needed == 0) {
            ++i;
            if (b <= 0x7F) {
                out += static_cast<char>(b);
            } else if (b >= 0xC2 && b <= 0xDF) {
                needed = 1;
                cp = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                // After E0 a byte below A0 would be overlong, and after ED a byte above 9F would
                // form a surrogate. Narrowing the range makes the second byte fail at once, so ED
                // A0 80 gives three replacements, one per byte.
                if (b == 0xE0) lower = 0xA0;
                if (b == 0xED) upper = 0x9F;
                needed = 2;
                cp = b & 0xF;
            } else if (b >= 0xF0 && b <= 0xF4) {
                // F0 needs at least 90 next to reach U+10000, and F4 at most 8F to stay within
                // U+10FFFF.
                if (b == 0xF0) lower = 0x90;
                if (b == 0xF4) upper = 0x8F;
                needed = 3;
                cp = b & 0x7;
            } else {
                append_utf8(out, 0xFFFD);
            }
            continue;
        }
        if (b < lower || b > upper) {
            // The byte is not consumed: it starts the next sequence.
            cp = 0;
            // Clearing `needed` sends the same byte through the lead-byte branch on the next pass,
            // which does advance `i`; without it the loop would not end. F0 9F 98 7A gives one
            // U+FFFD, then z.
            needed = seen = 0;
            lower = 0x80;
            upper = 0xBF;
            append_utf8(out, 0xFFFD);
            continue;
        }
        ++i;
        // A narrowed range holds for the first continuation byte only, so it is widened again
        // here.
        lower = 0x80;
        upper = 0xBF;
        cp = (cp << 6) | (b & 0x3F);
        if (++seen == needed) {
            append_utf8(out, cp);
            cp = 0;
            needed = seen = 0;
        }
    }
    return out;
}

// Recursive-descent parser whose private methods share one cursor, `i_`. document() starts it,
// value() picks the method by the first character, and a failure travels up as an empty optional
// while error_ keeps the reason. The cursor is not rewound, so use one Reader per text.
class Reader {
public:
    // Only a view is kept: the text must outlive the Reader.
    explicit Reader(std::string_view text, bool allow_duplicate_keys = false)
        : s_(text), allow_duplicate_keys_(allow_duplicate_keys) {}

    std::optional<Value> document() {
        skip_ws();
        auto v = value(0);
        if (!v) return std::nullopt;
        skip_ws();
        if (i_ != s_.size()) return fail("text after the value");
        return v;
    }

    const std::string& error() const { return error_; }

private:
    // The first reason wins. Returning nullopt_t lets the caller hand the result back as whichever
    // optional type it returns. The offset is where the cursor stands now, which can be just past
    // the offending character, as with an unknown escape.
    std::nullopt_t fail(std::string why) {
        if (error_.empty()) error_ = why + " at offset " + std::to_string(i_);
        return std::nullopt;
    }

    void skip_ws() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }

    // Moves the cursor only on a match. What follows the word is not looked at: `truex` passes
    // here and then fails in the caller on the x.
    bool literal(std::string_view word) {
        if (s_.substr(i_, word.size()) != word) return false;
        i_ += word.size();
        return true;
    }

    std::optional<Value> value(int depth) {
        // Bounds the recursion, and with it the stack. The outermost value has depth 0, so
        // brackets nested 65 deep still parse when the innermost pair is empty; a value inside
        // that pair is refused.
        if (depth > 64) return fail("nesting too deep");
        if (i_ >= s_.size()) return fail("end of text where a value was expected");
        Value v;
        const char c = s_[i_];
        if (c == '{') return object(depth);
        if (c == '[') return array(depth);
        if (c == '"') {
            auto str = string();
            if (!str) return std::nullopt;
            v.kind = Value::Kind::String;
            v.text = std::move(*str);
            return v;
        }
        for (std::string_view word : {"true", "false"}) {
            if (literal(word)) {
                v.kind = Value::Kind::Bool;
                v.text = std::string(word);
                return v;
            }
        }
        if (literal("null")) return v;
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        return fail("unexpected character");
    }

    // Called with the cursor on a minus sign or a digit, so the first character can be read
    // without a bounds check.
    std::optional<Value> number() {
        const std::size_t start = i_;
        auto digits = [&] {
            const std::size_t from = i_;
            while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
            return i_ > from;
        };
        if (s_[i_] == '-') ++i_;
        // A leading zero ends the integer part. In 012 the number read is 0, and the caller then
        // refuses the 1 that follows it.
        if (i_ < s_.size() && s_[i_] == '0') {
            ++i_;
        } else if (!digits()) {
            return fail("number without digits");
        }
        if (i_ < s_.size() && s_[i_] == '.') {
            ++i_;
            if (!digits()) return fail("no digits after the decimal point");
        }
        if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
            ++i_;
            if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
            if (!digits()) return fail("no digits in the exponent");
        }
        Value v;
        v.kind = Value::Kind::Number;
        v.text = std::string(s_.substr(start, i_ - start));
        return v;
    }

    std::optional<std::uint32_t> hex4() {
        // The cursor does not pass the end of the text, so this subtraction cannot wrap.
        if (s_.size() - i_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const char h = s_[i_++];
            v <<= 4;
            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
            else return std::nullopt;
        }
        return v;
    }

    std::optional<std::string> string() {
        ++i_;  // the opening quote
        std::string out;
        // Marks the span checked for UTF-8 after the closing quote; it is the source text, with
        // escapes still undecoded.
        const std::size_t raw_start = i_;
        for (;;) {
            if (i_ >= s_.size()) return fail("unterminated string");
            const auto c = static_cast<unsigned char>(s_[i_]);
            if (c == '"') {
                ++i_;
                break;
            }
            if (c < 0x20) return fail("raw control character in a string");
            if (c != '\\') {
                out += static_cast<char>(c);
                ++i_;
                continue;
            }
            ++i_;
            if (i_ >= s_.size()) return fail("unterminated escape");
            const char e = s_[i_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    auto unit = hex4();
                    if (!unit) return fail("bad \\u escape");
                    std::uint32_t cp = *unit;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("unpaired low surrogate");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (!literal("\\u")) return fail("unpaired high surrogate");
                        auto low = hex4();
                        if (!low || *low < 0xDC00 || *low > 0xDFFF) return fail("unpaired high surrogate");
                        // Each half carries ten bits. For D83D DE00: 0x10000 + (0x3D << 10) +
                        // 0x200 = 0x1F600.
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default:
                    return fail("unknown escape");
            }
        }
        // Raw bytes must be UTF-8 (escapes only ever produce valid text).
        if (!valid_utf8(s_.substr(raw_start, i_ - 1 - raw_start))) return fail("ill-formed UTF-8 in a string");
        return out;
    }

    // Entered on the opening bracket. A comma commits to another value, so `[1,]` fails in value()
    // on the closing bracket.
    std::optional<Value> array(int depth) {
        ++i_;
        Value v;
        v.kind = Value::Kind::Array;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == ']') {
            ++i_;
            return v;
        }
        for (;;) {
            skip_ws();
            auto item = value(depth + 1);
            if (!item) return std::nullopt;
            v.items.push_back(std::move(*item));
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == ']') {
                ++i_;
                return v;
            }
            return fail("expected , or ]");
        }
    }

    std::optional<Value> object(int depth) {
        ++i_;
        Value v;
        v.kind = Value::Kind::Object;
        skip_ws();
        if (i_ < s_.size() && s_[i_] == '}') {
            ++i_;
            return v;
        }
        for (;;) {
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != '"') return fail("expected a key");
            auto key = string();
            if (!key) return std::nullopt;
            if (!allow_duplicate_keys_ && v.find(*key)) return fail("duplicate key " + *key);
            skip_ws();
            if (i_ >= s_.size() || s_[i_] != ':') return fail("expected :");
            ++i_;
            skip_ws();
            auto member = value(depth + 1);
            if (!member) return std::nullopt;
            // Key and value are appended together, after the value has parsed, which keeps both
            // vectors the same length as find() requires.
            v.keys.push_back(std::move(*key));
            v.items.push_back(std::move(*member));
            skip_ws();
            if (i_ < s_.size() && s_[i_] == ',') {
                ++i_;
                continue;
            }
            if (i_ < s_.size() && s_[i_] == '}') {
                ++i_;
                return v;
            }
            return fail("expected , or }");
        }
    }

    std::string_view s_;
    bool allow_duplicate_keys_;
    std::size_t i_ = 0;
    std::string error_;
};

// Parses one complete JSON text; nothing (and `error` set) when it is not one.
// Duplicate keys are refused unless allowed (they are valid JSON, but
// ambiguous).
inline std::optional<Value> parse(std::string_view text, std::string* error = nullptr,
                                  bool allow_duplicate_keys = false) {
    Reader reader(text, allow_duplicate_keys);
    auto v = reader.document();
    // On success `error` is left untouched, so callers should look at the result, not at the
    // string.
    if (!v && error) *error = reader.error();
    return v;
}

}  // namespace vellumgate::testing::json
