/*
 * Checks how Args reads one key of a command's JSON arguments. Each table case builds Args from
 * the name cmd and a JSON value, reads key k through a Read, and compares the JSON result or the
 * refusal text, which starts by naming the key and the command. A second test checks that
 * with_args runs a command's body only when its reader succeeded, and otherwise answers with the
 * reader's refusal.
 */
#include "common/args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace {

using json = nlohmann::json;

// What one read of one key gives: the value as JSON, or the rejection text.
using Read = std::function<Result<json>(const Args&)>;

// Builds a Read for one key and type. A failed get passes its error on unchanged, a PathArgument
// is compared through its bytes member, and any other value is turned straight into JSON.
template <typename T>
Read get(const char* key) {
  // The key is captured as a pointer, so it must outlive the Read; the string literals used here
  // do.
  return [key](const Args& a) -> Result<json> {
    auto v = a.get<T>(key);
    if (!v) return fail(v.error());
    if constexpr (std::is_same_v<T, PathArgument>) {
      return json(v->bytes);
    } else {
      return json(*v);
    }
  };
}

TEST(Args, EachBadArgumentIsRefusedNamingTheCommandAndTheKey) {
  struct ArgCase {
    const char* name;
    json args;
    Read read;
    Result<json> expected;
  };
  // Every refusal below starts with this prefix, because the loop builds each Args with the
  // command name cmd and every read asks for k.
  const std::string pre = "invalid args `k` for command `cmd`: ";
  // The cases expect a null value to be refused like a missing key, and a negative or oversized
  // integer to be an invalid value rather than an invalid type. They expect 4294967295 to be
  // accepted as the largest std::uint32_t and 4294967296 to be refused.
  const ArgCase cases[] = {
      {"a text", {{"k", "v"}}, get<std::string>("k"), json("v")},
      {"no object", json::array({1}), get<std::string>("k"), fail(pre + "the arguments are not a JSON object")},
      {"no key", json::object(), get<std::string>("k"), fail(pre + "missing required key k")},
      {"null", {{"k", nullptr}}, get<std::string>("k"), fail(pre + "missing required key k")},
      {"a number for a text", {{"k", 1}}, get<std::string>("k"), fail(pre + "invalid type: expected a string")},
      {"a text for a flag", {{"k", "true"}}, get<bool>("k"), fail(pre + "invalid type: expected a boolean")},
      {"a flag", {{"k", true}}, get<bool>("k"), json(true)},
      {"a negative count",
       {{"k", -1}},
       get<std::uint32_t>("k"),
       fail(pre + "invalid value: expected an unsigned integer")},
      {"a fraction for a count",
       {{"k", 1.5}},
       get<std::uint32_t>("k"),
       fail(pre + "invalid type: expected an unsigned integer")},
      {"a count past its type",
       {{"k", 4294967296u}},
       get<std::uint32_t>("k"),
       fail(pre + "invalid value: integer out of range")},
      {"the largest count", {{"k", 4294967295u}}, get<std::uint32_t>("k"), json(4294967295u)},
      {"a negative integer", {{"k", -7}}, get<int>("k"), json(-7)},
      {"an integer past its type",
       {{"k", 2147483648u}},
       get<int>("k"),
       fail(pre + "invalid value: integer out of range")},
      {"an integer below its type",
       {{"k", -2147483649LL}},
       get<int>("k"),
       fail(pre + "invalid value: integer out of range")},
      {"a text for an integer", {{"k", "3"}}, get<int>("k"), fail(pre + "invalid type: expected an integer")},
      {"a list of texts", {{"k", {"a", "b"}}}, get<std::vector<std::string>>("k"), json({"a", "b"})},
      {"a text for a list",
       {{"k", "a"}},
       get<std::vector<std::string>>("k"),
       fail(pre + "invalid type: expected a sequence")},
      {"a number in a list of texts",
       {{"k", {"a", 2}}},
       get<std::vector<std::string>>("k"),
       fail(pre + "invalid type: expected a string in the sequence")},
      {"a path as bytes", {{"k", {{"pathBytes", "2f78ff"}}}}, get<PathArgument>("k"), json(std::string("/x\xff"))},
      {"a number for a path",
       {{"k", 5}},
       get<PathArgument>("k"),
       fail(pre + "invalid type: expected a path text or {pathBytes}")},
      {"the command's own reason, for no key", json::object(),
       [](const Args& a) -> Result<json> {
         // With require the command supplies the reason, so the expected refusal is the prefix
         // followed by exactly that text instead of the stock missing-key reason.
         auto v = a.require<std::string>("k", "expected a string");
         return v ? Result<json>(json(*v)) : fail(v.error());
       },
       fail(pre + "expected a string")},
      {"the command's own reason, for another type",
       {{"k", {1}}},
       [](const Args& a) -> Result<json> {
         // The key holds an array here, so the command's own reason replaces a type error as well,
         // not only a missing-key one.
         auto v = a.require<std::uint64_t>("k", "expected the id of an update offer");
         return v ? Result<json>(json(*v)) : fail(v.error());
       },
       fail(pre + "expected the id of an update offer")},
      {"an option left out", json::object(),
       [](const Args& a) -> Result<json> { return json(a.get_or<bool>("k", true).value()); }, json(true)},
      {"an option of the wrong type",
       {{"k", 3}},
       [](const Args& a) -> Result<json> {
         // get_or falls back to its default only when the key is absent; a present value of the
         // wrong type is still refused, unlike get_if in the next case.
         auto v = a.get_or<bool>("k", true);
         return v ? Result<json>(json(*v)) : fail(v.error());
       },
       fail(pre + "invalid type: expected a boolean")},
      {"a lenient option of the wrong type is passed over",
       {{"k", 3}},
       [](const Args& a) -> Result<json> { return json(a.get_if<bool>("k").value_or(false)); },
       json(false)},
      {"a nested option",
       {{"o", {{"k", true}}}},
       [](const Args& a) -> Result<json> { return json(a.nested("o").get_if<bool>("k").value_or(false)); },
       json(true)},
      {"a nested option under no object",
       {{"o", "x"}},
       [](const Args& a) -> Result<json> {
         // When o is not an object, nested is expected to act as empty arguments, so the refusal
         // is a missing k under the same prefix and not a type error on o.
         auto v = a.nested("o").get<bool>("k");
         return v ? Result<json>(json(*v)) : fail(v.error());
       },
       fail(pre + "missing required key k")},
  };
  // Each case gets a fresh Args, and the case name is streamed so a failed expectation says which
  // case it was.
  for (const auto& c : cases) {
    Args args("cmd", c.args);
    EXPECT_EQ(c.read(args), c.expected) << c.name;
  }
}

TEST(Args, TheBodyRunsOnlyWithArgumentsThatWereRead) {
  struct Two {
    std::string a;
    std::uint32_t b = 0;
  };
  auto read = [](const Args& args) -> Result<Two> {
    // QUILLORA_TRY binds the value or returns the failure at once, so a bad a or b stops the
    // reader before a Two is built.
    QUILLORA_TRY(a, args.get<std::string>("a"));
    QUILLORA_TRY(b, args.get<std::uint32_t>("b"));
    return Two{a, b};
  };
  int ran = 0;
  auto body = [&ran](Two t) {
    ++ran;
    return Response::value(t.a + std::to_string(t.b));
  };
  Response ok = with_args("two", json{{"a", "x"}, {"b", 2}}, read, body);
  EXPECT_TRUE(ok.ok);
  EXPECT_EQ(ok.json, "x2");
  // b arrives as the text "2" and is refused, so body must not run again: ran stays at 1 from the
  // first call, and the refusal names the command two.
  Response refused = with_args("two", json{{"a", "x"}, {"b", "2"}}, read, body);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, "invalid args `b` for command `two`: invalid type: expected an unsigned integer");
  EXPECT_EQ(ran, 1);
}

}  // namespace
