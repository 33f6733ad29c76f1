// The log line writers over arbitrary bytes in the message and in field
// names and values: a JSON line is always one valid JSON object (checked by
// a strict reader) that carries the same text, invalid UTF-8 replaced by
// U+FFFD; a text line is always one line without control characters.
//
// Input: a message, then fields, each a kind byte (quoted, bare, number), a
// name and a value; message, names and values are one length byte followed
// by that many bytes (fewer at the end of the input).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "../tests/common/strict_json.hpp"
#include "common/log.hpp"

namespace {

using vellumgate::log::Field;
using vellumgate::log::Level;
using vellumgate::testing::json::Value;

void check(bool ok) {
    if (!ok) std::abort();
}

struct Input {
    std::string_view rest;
    bool empty() const { return rest.empty(); }
    unsigned char byte() {
        const auto b = static_cast<unsigned char>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    std::string_view chunk() {
        if (rest.empty()) return {};
        const std::size_t n = std::min<std::size_t>(byte(), rest.size());
        std::string_view out = rest.substr(0, n);
        rest.remove_prefix(n);
        return out;
    }
};

bool is_json_literal(const std::string& s) {
    if (s == "true" || s == "false") return true;
    auto v = vellumgate::testing::json::parse(s);
    return v && v->kind == Value::Kind::Number && v->text == s;
}

bool reserved(std::string_view name) {
    return name == "timestamp" || name == "level" || name == "target" || name == "message";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const Level level = static_cast<Level>(in.empty() ? 2 : in.byte() % 5);
    const std::string message(in.chunk());
    std::vector<Field> fields;
    std::vector<std::string> names;  // Field holds a view of its name
    names.reserve(16);
    while (!in.empty() && fields.size() < 16) {
        const unsigned kind = in.byte() % 3;
        names.emplace_back(in.chunk());
        std::string value(in.chunk());
        fields.push_back(Field{names.back(), std::move(value), kind == 0, kind == 2});
    }
    const long long micros = static_cast<long long>(size) * 1000003LL - 5000000LL;

    // JSON: one object, the fixed keys first, the same text everywhere.
    std::set<std::string> keys = {"timestamp", "level", "target", "message"};
    bool distinct = true;
    for (const Field& f : fields) {
        const std::string key = vellumgate::testing::json::decode_utf8_replacing(
            reserved(f.name) ? "field_" + std::string(f.name) : std::string(f.name));
        distinct = keys.insert(key).second && distinct;
    }
    const std::string json = vellumgate::log::format_json_line(micros, level, "vellumgate::proxy", message, fields);
    for (char c : json) check(static_cast<unsigned char>(c) >= 0x20);
    auto v = vellumgate::testing::json::parse(json, nullptr, !distinct);
    check(v.has_value() && v->kind == Value::Kind::Object);
    check(v->keys.size() == 4 + fields.size());
    check(v->keys[0] == "timestamp" && v->items[0].text.size() == 27);
    check(v->keys[1] == "level" && v->items[1].kind == Value::Kind::String);
    check(v->keys[2] == "target" && v->items[2].text == "vellumgate::proxy");
    check(v->keys[3] == "message" &&
          v->items[3].text == vellumgate::testing::json::decode_utf8_replacing(message));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        const std::string& key = v->keys[4 + i];
        const Value& got = v->items[4 + i];
        check(key == vellumgate::testing::json::decode_utf8_replacing(reserved(f.name) ? "field_" + std::string(f.name)
                                                                          : std::string(f.name)));
        if (f.number && is_json_literal(f.value)) {
            check(got.kind == Value::Kind::Number || got.kind == Value::Kind::Bool);
            check(got.text == f.value);
        } else {
            check(got.kind == Value::Kind::String && got.text == vellumgate::testing::json::decode_utf8_replacing(f.value));
        }
    }

    // Text: one line, no control characters (but the colour escapes).
    for (bool color : {false, true}) {
        const std::string text =
            vellumgate::log::format_text_line(micros, level, "vellumgate::proxy", message, fields, color);
        for (char c : text) {
            const auto u = static_cast<unsigned char>(c);
            check((u >= 0x20 && u != 0x7F) || (color && u == 0x1B));
        }
        if (!color) check(text.size() > 28 && text[27] == ' ' && text[text.size() - 1] != '\n');
    }
    return 0;
}
