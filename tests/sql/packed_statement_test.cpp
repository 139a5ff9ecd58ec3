/*
 * Builds request bodies in the packed binary form byte by byte and checks that the plugin's
 * execute and execute_batch commands treat them the same way they treat the JSON form. Packer
 * appends a magic, little-endian u32 lengths and counts, and tagged values; statement, batch and
 * pack_values lay these out, and PackedTest sends the result through plugin.handle with empty JSON
 * arguments. The round-trip and both-road tests compare the stored type and bytes with what the
 * JSON road stores for the text that page_json_text or nlohmann writes. Malformed bodies are made
 * by changing one byte of a good body at offsets taken from that layout, and each one must be
 * refused without changing table v.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <variant>

#include "shell/sql/packed_statement.hpp"
#include "sql/plugin_fixture.hpp"

namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;

// A packed statement as the page writes it.
struct Packer {
  // The body so far. It always starts with the statement magic, which the tests' offsets count as
  // four bytes.
  std::vector<std::uint8_t> out;

  // Each Packer starts as a single statement. batch_packer overwrites these bytes when a batch is
  // wanted.
  Packer() {
    for (char c : sql::kPackedStatementMagic) out.push_back(static_cast<std::uint8_t>(c));
  }

  // Little-endian, low byte first: 14 becomes 0E 00 00 00. That is why the length of
  // "sqlite:test.db" sits at offset 4 and the next field at 4 + 4 + 14 = 22.
  Packer& u32(std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  Packer& bytes(std::string_view s) {
    out.insert(out.end(), s.begin(), s.end());
    return *this;
  }
  // Length-prefixed with no terminator. The prefix counts bytes, not characters, so multi-byte
  // UTF-8 and embedded NULs travel unchanged.
  Packer& text(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())).bytes(s); }
  Packer& tag(std::uint8_t t) {
    out.push_back(t);
    return *this;
  }
  // Tag 1, then the eight raw bytes of the double, low byte first. memcpy copies the bit pattern,
  // not the value. Integers are sent as doubles too, so the reader must decide between integer and
  // real.
  Packer& number(double d) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &d, sizeof d);
    tag(1);
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    return *this;
  }
  // Text values carry tag 2 ahead of their length prefix. Null is tag 0 alone, with no payload.
  Packer& text_value(std::string_view s) { return tag(2).text(s); }
  Packer& null_value() { return tag(0); }
};

using Value = std::variant<std::nullptr_t, double, std::string>;

// The JSON text the page's JSON.stringify writes for a finite number: an integral one below 1e21
// in plain digits, which the JSON road reads as an integer.
std::string page_json_text(double d) {
  // The integral branch mirrors JSON.stringify's plain digits. For example, 1e20 gives
  // "100000000000000000000" and 2^63 gives "9223372036854775808". NaN fails the equality and
  // infinity fails the bound, so both fall through to nlohmann, which writes non-finite doubles as
  // null.
  if (std::trunc(d) == d && std::fabs(d) < 1e21) {
    char out[32];
    // "%.0f" writes no exponent. A value below 1e21 has at most 21 digits plus a sign, which fits
    // in 32 bytes.
    std::snprintf(out, sizeof out, "%.0f", d);
    return out;
  }
  return json(d).dump();
}

// Upper-case digits to match SQLite's hex(). For example, 0xC3 becomes "C3".
std::string fmt_hex(unsigned char c) {
  static const char digits[] = "0123456789ABCDEF";
  return {digits[c >> 4], digits[c & 0x0f]};
}

struct Statement {
  std::string query;
  std::vector<Value> values;
};

// The value count comes first, then each value with its tag, in the order SQL parameters number
// them.
void pack_values(Packer& p, const std::vector<Value>& values) {
  p.u32(static_cast<std::uint32_t>(values.size()));
  for (const auto& v : values) {
    if (std::holds_alternative<std::nullptr_t>(v))
      p.null_value();
    else if (std::holds_alternative<double>(v))
      p.number(std::get<double>(v));
    else
      p.text_value(std::get<std::string>(v));
  }
}

// Layout: magic, connection string, query, values. With "sqlite:test.db" the query's length starts
// at offset 22.
std::vector<std::uint8_t> statement(const std::string& db, const std::string& query, const std::vector<Value>& values) {
  Packer p;
  p.text(db).text(query);
  pack_values(p, values);
  return p.out;
}

// A packer whose body begins as a batch's does.
Packer batch_packer() {
  Packer p;
  // Replaces the statement magic with the four batch magic bytes and keeps nothing else.
  p.out.assign(sql::kPackedBatchMagic, sql::kPackedBatchMagic + 4);
  return p;
}

// A packed batch as the page writes it: "QSB1", the connection string, the statements.
std::vector<std::uint8_t> batch(const std::string& db, const std::vector<Statement>& statements) {
  // The statement count follows the connection string at offset 22. Each statement then carries
  // only its query and values, with no connection string of its own.
  Packer p = batch_packer();
  p.text(db).u32(static_cast<std::uint32_t>(statements.size()));
  for (const auto& s : statements) {
    p.text(s.query);
    pack_values(p, s.values);
  }
  return p.out;
}

struct PackedTest : PluginTest {
  // The arguments are an empty object, so everything the command needs has to come from the bytes.
  Response packed(const std::string& query, const std::vector<Value>& values,
                  const std::string& db = "sqlite:test.db") {
    return plugin.handle("plugin:sql|execute", json::object(), statement(db, query, values));
  }
  Response packed_batch(const std::vector<Statement>& statements, const std::string& db = "sqlite:test.db") {
    return plugin.handle("plugin:sql|execute_batch", json::object(), batch(db, statements));
  }

  struct Malformed {
    const char* name;
    std::vector<std::uint8_t> body;
  };
  // `good` with one change made to a copy of its bytes.
  template <typename Change>
  static Malformed changed(const char* name, std::vector<std::uint8_t> good, Change change) {
    // `good` is taken by value, so each case changes its own copy and the original body stays
    // runnable.
    change(good);
    return {name, std::move(good)};
  }
  // Every body is refused by `command` with `message`, and table v stays empty.
  void expect_each_refused(const std::string& command, const std::vector<Malformed>& cases,
                           const std::string& message) {
    for (const auto& c : cases) {
      auto r = plugin.handle(command, json::object(), c.body);
      ASSERT_FALSE(r.ok) << c.name;
      EXPECT_EQ(error_of(r), message) << c.name;
    }
    // Assumes the caller has already created table v. A count of zero shows that no refused body
    // inserted anything.
    EXPECT_EQ(select("SELECT count(*) AS n FROM v").json[0]["n"], 0);
  }
};

TEST_F(PackedTest, ExecutesAndRepliesAsTheJsonCallDoes) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL)").ok);
  // Parameter numbers: the two bare ? are ?1 and ?2, and the last bare ? becomes ?3, one above the
  // largest used so far. So the second row gets name '1.5' || 'a' and score 7.
  auto r = packed("INSERT INTO t (name, score) VALUES (?, ?), (?2 || ?1, ?)", {std::string("a"), 1.5, 7.0});
  ASSERT_TRUE(r.ok) << error_of(r);
  EXPECT_EQ(r.json, ojson::array({2, 2}));
  auto rows = select("SELECT id, name, score FROM t ORDER BY id");
  // 7.0 arrives as the integer 7 and the REAL column turns it back into 7.0. The name shows 1.5
  // bound as a real and rendered as text.
  EXPECT_EQ(rows.json.dump(), R"([{"id":1,"name":"a","score":1.5},{"id":2,"name":"1.5a","score":7.0}])");
  // The same checks of the values as on the JSON road.
  auto short_of_values = packed("INSERT INTO t (name) VALUES (?)", {});
  ASSERT_FALSE(short_of_values.ok);
  // The packed road applies the same check of the value count before running anything.
  EXPECT_EQ(error_of(short_of_values), "the statement takes 1 values but 0 were given");
}

struct PackedRoundTrip {
  const char* name;
  Value value;
  const char* stored_type;
  ojson read_back;
};

class PackedValue : public PackedTest, public ::testing::WithParamInterface<PackedRoundTrip> {};

// A number binds as the JSON text the page would have written for it binds: integers as integers,
// the rest as reals, what JSON cannot hold as null.
TEST_P(PackedValue, BindsAsItsJsonFormWould) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE v (x)").ok);
  // The value is packed as a double or text exactly as listed, and the plugin chooses its SQL
  // type.
  auto r = packed("INSERT INTO v VALUES (?)", {GetParam().value});
  ASSERT_TRUE(r.ok) << error_of(r);
  expect_stored_value(GetParam().stored_type, GetParam().read_back);
}

// Worked cases: 2^53 - 1 and -0 become integers (the latter 0), 2^64 is too large for an integer
// and stays real, and NaN and infinity store null, as the JSON text "null" would.
INSTANTIATE_TEST_SUITE_P(
    Values, PackedValue,
    ::testing::Values(PackedRoundTrip{"Null", nullptr, "null", nullptr},
                      PackedRoundTrip{"Integer", 1700000000123.0, "integer", 1700000000123LL},
                      PackedRoundTrip{"Negative", -42.0, "integer", -42},
                      PackedRoundTrip{"NegativeZero", -0.0, "integer", 0},
                      PackedRoundTrip{"LargestSafeInteger", 9007199254740991.0, "integer", 9007199254740991LL},
                      PackedRoundTrip{"Real", 0.25, "real", 0.25}, PackedRoundTrip{"HugeReal", 1e300, "real", 1e300},
                      PackedRoundTrip{"BeyondUnsigned", 18446744073709551616.0, "real", 18446744073709551616.0},
                      PackedRoundTrip{"NotANumber", std::nan(""), "null", nullptr},
                      PackedRoundTrip{"Infinity", std::numeric_limits<double>::infinity(), "null", nullptr},
                      PackedRoundTrip{"Text", std::string("line\n\"quoted\""), "text", "line\n\"quoted\""},
                      PackedRoundTrip{"EmptyText", std::string(), "text", ""},
                      PackedRoundTrip{"Unicode", std::string("\xC3\xA9\xF0\x9F\x98\x80"), "text",
                                      "\xC3\xA9\xF0\x9F\x98\x80"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A value as the page sends it on each road: the number or text it packs, and the JSON text its
// JSON.stringify writes for the same value.
struct SameOnBothRoads {
  const char* name;
  Value packed;
  std::string json_text;
  const char* stored_type;
};

std::vector<SameOnBothRoads> both_road_values() {
  // Built with an explicit length of 3, because the char* constructor would stop at the NUL.
  const std::string nul("a\0b", 3);
  // 200000 is 0x00030D40, so its length prefix uses three non-zero bytes.
  const std::string long_text(200000, 'x');
  // The boundary numbers: -2^63 and 2^63 - 1024 still fit a signed 64-bit integer and store as
  // integers, while 1e20 is above 2^64 and stores as real.
  return {
      {"Null", nullptr, "null", "null"},
      {"Zero", 0.0, "0", "integer"},
      {"NegativeZero", -0.0, "0", "integer"},
      {"LargestSafeInteger", 9007199254740991.0, "9007199254740991", "integer"},
      {"SmallestSafeInteger", -9007199254740991.0, "-9007199254740991", "integer"},
      {"SmallestSigned64", -9223372036854775808.0, "-9223372036854775808", "integer"},
      {"LargestDoubleBelowTwoTo63", 9223372036854774784.0, "9223372036854774784", "integer"},
      {"Fraction", 0.1, "0.1", "real"},
      {"NegativeFraction", -2.5, "-2.5", "real"},
      {"SmallestSubnormal", 5e-324, "5e-324", "real"},
      {"Huge", 1e300, "1e+300", "real"},
      {"BeyondUnsigned64", 1e20, "100000000000000000000", "real"},
      {"NotANumber", std::nan(""), "null", "null"},
      {"Infinity", -std::numeric_limits<double>::infinity(), "null", "null"},
      {"Text", std::string("line\n\"quoted\"\\"), json(std::string("line\n\"quoted\"\\")).dump(), "text"},
      {"EmptyText", std::string(), "\"\"", "text"},
      {"TextWithNul", nul, json(nul).dump(), "text"},
      {"Utf8", std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"),
       json(std::string("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80")).dump(), "text"},
      {"LongText", long_text, json(long_text).dump(), "text"},
  };
}

class BothRoads : public PackedTest, public ::testing::WithParamInterface<SameOnBothRoads> {};

// Every road stores the same value, of the same type, with the same bytes: the JSON call and the
// packed statement, each alone and in a batch, each twice (the second run is of a statement the
// connection kept from the first). A blob made of the value by the statement keeps its bytes too.
TEST_P(BothRoads, StoreTheSameTypeAndBytes) {
  const auto& c = GetParam();
  load();
  ASSERT_TRUE(exec("CREATE TABLE v (road TEXT, x, b)").ok);
  // CAST(?2 AS BLOB) reuses the second value, so two values fill three columns and b holds the
  // value's bytes.
  const std::string insert = "INSERT INTO v VALUES (?, ?, CAST(?2 AS BLOB))";
  const json json_value = json::parse(c.json_text);
  // The second round runs the same query text again, so it uses the statement the connection kept
  // from the first round.
  for (int round = 0; round < 2; ++round) {
    for (const char* road : {"json", "packed", "json batch", "packed batch"}) {
      // Written into the road column so that a failing comparison names the road and round that
      // differ.
      const std::string name = std::string(road) + " " + std::to_string(round);
      const std::string r(road);
      Response reply;
      if (r == "json") {
        reply = exec(insert, json::array({name, json_value}));
      } else if (r == "packed") {
        reply = packed(insert, {name, c.packed});
      } else if (r == "json batch") {
        reply = call("execute_batch",
                     {{"db", "sqlite:test.db"},
                      {"statements", json::array({{{"query", insert}, {"values", json::array({name, json_value})}}})}});
      } else {
        reply = packed_batch({{insert, {name, c.packed}}});
      }
      ASSERT_TRUE(reply.ok) << name << ": " << error_of(reply);
    }
  }
  auto rows =
      select("SELECT road, typeof(x) AS t, x, hex(b) AS h, length(b) AS n, typeof(b) AS bt FROM v ORDER BY rowid");
  ASSERT_TRUE(rows.ok) << error_of(rows);
  // Two rounds times four roads gives eight rows.
  ASSERT_EQ(rows.json.size(), 8u);
  const auto& first = rows.json[0];
  EXPECT_EQ(first["t"], c.stored_type);
  for (const auto& row : rows.json) {
    EXPECT_EQ(row["t"], first["t"]) << row["road"];
    EXPECT_EQ(row["x"], first["x"]) << row["road"];
    EXPECT_EQ(row["h"], first["h"]) << row["road"];
    EXPECT_EQ(row["n"], first["n"]) << row["road"];
    EXPECT_EQ(row["bt"], first["bt"]) << row["road"];
  }
  // What the page sent is what is stored: a text byte for byte (NUL included), a number as the
  // JSON text reads.
  if (std::holds_alternative<std::string>(c.packed)) {
    const auto& text = std::get<std::string>(c.packed);
    // length() of a blob counts bytes, NUL included. For "a\0b" that is 3.
    EXPECT_EQ(first["n"], text.size());
    std::string hex;
    for (char ch : text) hex += fmt_hex(static_cast<unsigned char>(ch));
    EXPECT_EQ(first["h"], hex);
    EXPECT_EQ(first["x"], text);
  } else if (std::string(c.stored_type) != "null") {
    // Both sides go through a parse and dump. For example, "1e+300" and the stored real both dump
    // as 1e+300.
    EXPECT_EQ(first["x"].dump(), ojson::parse(c.json_text).dump());
  }
}

INSTANTIATE_TEST_SUITE_P(Values, BothRoads, ::testing::ValuesIn(both_road_values()),
                         [](const auto& tc) { return std::string(tc.param.name); });

// A batch that fails part way fails alike on both roads, with the same error, whether its
// statements are new to the connection or kept from a batch before, and leaves the rows as they
// were; the batch after it runs.
TEST_F(PackedTest, AFailureInsideABatchIsTheSameOnBothRoads) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, n INTEGER)").ok);
  ASSERT_TRUE(exec("CREATE TABLE gone (x)").ok);
  ASSERT_TRUE(exec("INSERT INTO t (name, n) VALUES ('kept', 1)").ok);
  const std::string add = "INSERT INTO t (name, n) VALUES (?, ?)";
  const std::string bump = "UPDATE t SET n = n + ? WHERE name = ?";
  const std::string into_gone = "INSERT INTO gone VALUES (?)";
  struct Case {
    const char* name;
    std::vector<Statement> statements;
    std::string error;
  };
  const Case cases[] = {
      {"Constraint",
       {{add, {std::string("a"), 1.0}}, {bump, {1.0, std::string("kept")}}, {add, {std::string("kept"), 2.0}}},
       "statement 3 of the batch failed: error returned from database: (code: 19) UNIQUE constraint failed: t.name"},
      {"ValueCount",
       {{add, {std::string("a"), 1.0}}, {add, {std::string("b")}}},
       "statement 2 of the batch failed: the statement takes 2 values but 1 were given"},
      {"BeyondSigned64",
       {{add, {std::string("a"), 1.0}}, {bump, {9223372036854775808.0, std::string("kept")}}},
       "statement 2 of the batch failed: value 1 does not fit a signed 64-bit integer"},
      // First while the statement is kept from before the table went: a fresh statement fails on
      // being prepared, before its values are counted.
      {"TableGoneAndAValueTooMany",
       {{add, {std::string("a"), 1.0}}, {into_gone, {std::string("x"), std::string("y")}}},
       "statement 2 of the batch failed: error returned from database: (code: 1) no such table: gone"},
      {"TableGone",
       {{add, {std::string("a"), 1.0}}, {into_gone, {std::string("x")}}},
       "statement 2 of the batch failed: error returned from database: (code: 1) no such table: gone"},
      {"TransactionControl",
       {{add, {std::string("a"), 1.0}}, {"SAVEPOINT s", {}}},
       "statement 2 of the batch failed: error returned from database: (code: 23) not authorized"},
  };
  // Builds the JSON road's body from the same statements. Numbers go through page_json_text, so
  // 1.0 arrives as the integer 1 and 2^63 as an unsigned integer.
  const auto as_json = [](const std::vector<Statement>& statements) {
    auto list = json::array();
    for (const auto& s : statements) {
      auto values = json::array();
      for (const auto& v : s.values) {
        if (std::holds_alternative<std::nullptr_t>(v))
          values.push_back(nullptr);
        else if (std::holds_alternative<double>(v))
          values.push_back(json::parse(page_json_text(std::get<double>(v))));
        else
          values.push_back(std::get<std::string>(v));
      }
      list.push_back({{"query", s.query}, {"values", values}});
    }
    return json{{"db", "sqlite:test.db"}, {"statements", list}};
  };
  // The statements as a batch before the table went: kept on the batch connection from here on.
  ASSERT_TRUE(
      packed_batch({{into_gone, {std::string("x")}}, {add, {std::string("z"), 0.0}}, {bump, {1.0, std::string("z")}}})
          .ok);
  ASSERT_TRUE(call("execute_batch", as_json({{into_gone, {std::string("x")}}})).ok);
  // The table goes by another connection of the program's, as a migration would change the schema.
  ASSERT_EQ(dbtest::RawDb(dir.path() / "test.db").exec("DROP TABLE gone"), "");
  // Every failing case must leave t exactly as in this snapshot.
  const auto before = select("SELECT id, name, n FROM t ORDER BY id").json.dump();
  // Two rounds show that a failure leaves no broken kept statement behind for the next batch.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      auto by_json = call("execute_batch", as_json(c.statements));
      auto by_bytes = packed_batch(c.statements);
      ASSERT_FALSE(by_json.ok) << c.name;
      ASSERT_FALSE(by_bytes.ok) << c.name;
      EXPECT_EQ(error_of(by_json), c.error) << c.name << " round " << round;
      EXPECT_EQ(error_of(by_bytes), c.error) << c.name << " round " << round;
      EXPECT_EQ(select("SELECT id, name, n FROM t ORDER BY id").json.dump(), before) << c.name;
    }
  }
  const std::vector<Statement> good = {{add, {std::string("b"), 2.0}}, {bump, {10.0, std::string("kept")}}};
  auto by_json = call("execute_batch", as_json(good));
  ASSERT_TRUE(by_json.ok) << error_of(by_json);
  // Removing b lets the packed batch insert it again without a UNIQUE clash. With no AUTOINCREMENT
  // the new rowid is max(rowid) + 1 = 3 again, so the two replies match.
  ASSERT_TRUE(exec("DELETE FROM t WHERE name = 'b'").ok);
  auto by_bytes = packed_batch(good);
  ASSERT_TRUE(by_bytes.ok) << error_of(by_bytes);
  // The UPDATE does not change the last insert id, so both entries report 3.
  EXPECT_EQ(by_json.json.dump(), R"([{"rowsAffected":1,"lastInsertId":3},{"rowsAffected":1,"lastInsertId":3}])");
  EXPECT_EQ(by_bytes.json, by_json.json);
  // kept's n is 1 + 10 + 10 = 21. The bumps in the failing cases were rolled back.
  EXPECT_EQ(select("SELECT name, n FROM t ORDER BY id").json.dump(),
            R"([{"name":"kept","n":21},{"name":"z","n":1},{"name":"b","n":2}])");
}

TEST_F(PackedTest, AnIntegerBeyondSigned64BitsIsRefusedAsOnTheJsonRoad) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE v (x)").ok);
  // 2^63 is integral and can be written as an unsigned integer, so it is refused instead of being
  // stored as real, unlike 2^64.
  auto r = packed("INSERT INTO v VALUES (?)", {9223372036854775808.0});
  ASSERT_FALSE(r.ok);
  EXPECT_EQ(error_of(r), "value 1 does not fit a signed 64-bit integer");
  EXPECT_EQ(select("SELECT count(*) AS n FROM v").json[0]["n"], 0);
}

TEST_F(PackedTest, MalformedBodiesAreRefusedAndChangeNothing) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE v (x)").ok);
  const std::string insert = "INSERT INTO v VALUES (?)";
  // The layout behind the offsets below: magic 4, db 4 + 14, query length at 22, then the query,
  // count 1, and the value as tag, 4-byte length, 'x'.
  auto good = statement("sqlite:test.db", insert, {std::string("x")});
  std::vector<Malformed> cases;
  auto with = [&](const char* name, auto change) { cases.push_back(changed(name, good, change)); };
  // Byte 3 is the last magic byte.
  with("WrongMagic", [](auto& b) { b[3] = '2'; });
  with("OnlyTheMagic", [](auto& b) { b.resize(4); });
  // Dropping 'x' leaves a declared length of 1 with no byte behind it.
  with("TruncatedText", [](auto& b) { b.pop_back(); });
  with("TrailingByte", [](auto& b) { b.push_back(0); });
  // The last value takes six bytes (tag, four length bytes, 'x'), so this byte is its tag.
  with("UnknownTag", [&](auto& b) { b[b.size() - 6] = 9; });
  // 0xFF never occurs in valid UTF-8.
  with("InvalidUtf8Value", [](auto& b) { b.back() = 0xFF; });
  // Offset 22 begins the query length, and +3 is its high byte. The length becomes at least
  // 0x7F000000, far past the end of the body.
  with("QueryLengthBeyondTheBody", [](auto& b) { b[4 + 4 + 14 + 3] = 0x7F; });
  {
    Packer p;
    // The count claims 0xFFFFFFFF values but none follow.
    p.text("sqlite:test.db").text(insert).u32(0xFFFFFFFFu);
    cases.push_back({"CountBeyondTheBody", p.out});
  }
  {
    Packer p;
    // 0xC3 is a lead byte followed by no continuation byte.
    p.text("sqlite:test.db").text("INSERT INTO v VALUES ('\xC3')").u32(0);
    cases.push_back({"InvalidUtf8Query", p.out});
  }
  expect_each_refused("plugin:sql|execute", cases,
                      "invalid packed statement for command `execute`: the packed statement is malformed");
  // The unchanged body still succeeds, which shows each refusal comes from the single change.
  EXPECT_TRUE(plugin.handle("plugin:sql|execute", json::object(), good).ok) << "the unchanged body runs";
}

TEST_F(PackedTest, OnlyExecuteAndExecuteBatchTakeBytesEachInItsOwnForm) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE v (x)").ok);
  auto body = statement("sqlite:test.db", "SELECT 1", {});
  // These commands refuse bytes outright, with their own error rather than the malformed one.
  for (const char* command : {"select", "load", "close"}) {
    auto r = plugin.handle(std::string("plugin:sql|") + command, json::object(), body);
    ASSERT_FALSE(r.ok) << command;
    EXPECT_EQ(error_of(r), std::string("command plugin:sql|") + command + " takes JSON arguments, not bytes");
  }
  // A statement is no batch and a batch no statement.
  auto statement_as_batch = plugin.handle("plugin:sql|execute_batch", json::object(),
                                          statement("sqlite:test.db", "INSERT INTO v VALUES (1)", {}));
  ASSERT_FALSE(statement_as_batch.ok);
  EXPECT_EQ(error_of(statement_as_batch),
            "invalid packed batch for command `execute_batch`: the packed statement is malformed");
  auto batch_as_statement =
      plugin.handle("plugin:sql|execute", json::object(), batch("sqlite:test.db", {{"INSERT INTO v VALUES (1)", {}}}));
  ASSERT_FALSE(batch_as_statement.ok);
  EXPECT_EQ(select("SELECT count(*) AS n FROM v").json[0]["n"], 0);
  EXPECT_TRUE(select("SELECT 1 AS one").ok) << "the database is still loaded";
}

TEST_F(PackedTest, ABatchRunsAllItsStatementsInOneTransactionAndRepliesAsTheJsonCallDoes) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT UNIQUE, score REAL)").ok);
  ASSERT_TRUE(exec("INSERT INTO t (name, score) VALUES ('kept', 0)").ok);
  // kept is row 1, so a and b take ids 2 and 3. The UPDATE keeps lastInsertId at 3.
  auto ok = packed_batch(
      {{"INSERT INTO t (name, score) VALUES (?, ?), (?, ?)", {std::string("a"), 1.5, std::string("b"), nullptr}},
       {"UPDATE t SET score = ?1 WHERE name = ?2", {7.0, std::string("kept")}}});
  ASSERT_TRUE(ok.ok) << error_of(ok);
  EXPECT_EQ(ok.json.dump(), R"([{"rowsAffected":2,"lastInsertId":3},{"rowsAffected":1,"lastInsertId":3}])");
  EXPECT_EQ(select("SELECT name, score FROM t ORDER BY id").json.dump(),
            R"([{"name":"kept","score":7.0},{"name":"a","score":1.5},{"name":"b","score":null}])");
  // A failing statement, the values check's or the database's, leaves the database as it was
  // before the batch: the statements before it are rolled back with it.
  const auto before = select("SELECT id, name, score FROM t ORDER BY id").json.dump();
  struct Case {
    const char* name;
    std::vector<Statement> statements;
    std::string error;
  };
  const Case cases[] = {
      {"ConstraintOfTheLast",
       {{"INSERT INTO t (name) VALUES (?)", {std::string("c")}},
        {"UPDATE t SET score = 1", {}},
        {"INSERT INTO t (name) VALUES (?)", {std::string("a")}}},
       "statement 3 of the batch failed: "},
      {"ValuesOfTheSecond",
       {{"INSERT INTO t (name) VALUES (?)", {std::string("c")}},
        {"INSERT INTO t (name) VALUES (?, ?)", {std::string("d")}}},
       "statement 2 of the batch failed: "},
      {"TransactionControlInside",
       {{"INSERT INTO t (name) VALUES (?)", {std::string("c")}}, {"COMMIT", {}}},
       "statement 2 of the batch failed: "},
  };
  for (const auto& c : cases) {
    auto r = packed_batch(c.statements);
    ASSERT_FALSE(r.ok) << c.name;
    // rfind at position 0 checks for a prefix; the rest of the message comes from the database or
    // the values check.
    EXPECT_EQ(error_of(r).rfind(c.error, 0), 0u) << c.name << ": " << error_of(r);
    EXPECT_EQ(select("SELECT id, name, score FROM t ORDER BY id").json.dump(), before) << c.name;
  }
  // Zero statements give an empty array rather than an error.
  EXPECT_EQ(packed_batch({}).json, ojson::array()) << "an empty batch runs nothing";
}

TEST_F(PackedTest, MalformedBatchesAreRefusedAndChangeNothing) {
  load();
  ASSERT_TRUE(exec("CREATE TABLE v (x)").ok);
  auto good =
      batch("sqlite:test.db", {{"INSERT INTO v VALUES (?)", {std::string("x")}}, {"INSERT INTO v VALUES (2)", {}}});
  std::vector<Malformed> cases;
  auto with = [&](const char* name, auto change) { cases.push_back(changed(name, good, change)); };
  with("WrongMagic", [](auto& b) { b[3] = '2'; });
  with("OnlyTheMagic", [](auto& b) { b.resize(4); });
  with("TruncatedLastStatement", [](auto& b) { b.pop_back(); });
  with("TrailingByte", [](auto& b) { b.push_back(0); });
  // Offset 22 is the low byte of the statement count, which is 2. Setting it to 3 reads past the
  // end, and setting it to 1 leaves the second statement as trailing bytes.
  with("OneStatementMoreThanSent", [](auto& b) { b[4 + 4 + 14] = 3; });
  with("OneStatementFewerThanSent", [](auto& b) { b[4 + 4 + 14] = 1; });
  {
    Packer p = batch_packer();
    // Claims 0xFFFFFFFF statements with nothing after the count.
    p.text("sqlite:test.db").u32(0xFFFFFFFFu);
    cases.push_back({"CountBeyondTheBody", p.out});
  }
  {
    Packer p = batch_packer();
    // Tag 9 comes where a value is expected, and the body ends there.
    p.text("sqlite:test.db").u32(1).text("INSERT INTO v VALUES (?)").u32(1).tag(9);
    cases.push_back({"UnknownTag", p.out});
  }
  {
    Packer p = batch_packer();
    p.text("sqlite:test.db").u32(1).text("INSERT INTO v VALUES ('\xC3')").u32(0);
    cases.push_back({"InvalidUtf8Query", p.out});
  }
  expect_each_refused("plugin:sql|execute_batch", cases,
                      "invalid packed batch for command `execute_batch`: the packed statement is malformed");
  auto ran = plugin.handle("plugin:sql|execute_batch", json::object(), good);
  ASSERT_TRUE(ran.ok) << "the unchanged body runs: " << error_of(ran);
  // Both statements of the good batch ran, so v holds two rows.
  EXPECT_EQ(select("SELECT count(*) AS n FROM v").json[0]["n"], 2);
}

// The packed road is the same page SQL: only a database the page loaded, the same authorizer, the
// same time limit.
TEST_F(PackedTest, KeepsThePageHardening) {
  plugin.set_statement_time_limit(std::chrono::milliseconds(500));
  ASSERT_TRUE(call("load", {{"db", "sqlite:viewer.db"}}).ok);
  // A connection string the page never loaded is reported as not loaded rather than resolved to a
  // file.
  auto refused_name = packed("SELECT 1", {}, "sqlite:../escaped.db");
  ASSERT_FALSE(refused_name.ok);
  EXPECT_EQ(error_of(refused_name), "database sqlite:../escaped.db not loaded");
  // Each of these is refused on the packed road just as on the JSON road.
  for (const char* q : {"DROP TABLE study_notes", "ALTER TABLE study_notes RENAME TO gone",
                        "ATTACH DATABASE 'escaped.db' AS e", "PRAGMA writable_schema = ON"}) {
    auto r = packed(q, {}, "sqlite:viewer.db");
    EXPECT_FALSE(r.ok) << q;
  }
  EXPECT_EQ(
      select("SELECT count(*) AS n FROM sqlite_master WHERE name = 'study_notes'", json::array(), "sqlite:viewer.db")
          .json[0]["n"],
      1);
  auto endless = packed(
      "INSERT INTO study_notes (study_uid, description) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
      "n) "
      "SELECT 'S-' || i, ? FROM n",
      {std::string("x")}, "sqlite:viewer.db");
  ASSERT_FALSE(endless.ok);
  EXPECT_EQ(error_of(endless),
            "the statement was stopped after running for 500 ms, the longest a statement of the page may run");
  // The stopped insert kept none of the rows it had produced.
  EXPECT_EQ(select("SELECT count(*) AS n FROM study_notes", json::array(), "sqlite:viewer.db").json[0]["n"], 0);

  // A packed batch likewise, for each of its statements, and the limit holds the batch as a whole.
  auto batch_refused_name = packed_batch({{"SELECT 1", {}}}, "sqlite:../escaped.db");
  ASSERT_FALSE(batch_refused_name.ok);
  EXPECT_EQ(error_of(batch_refused_name), "database sqlite:../escaped.db not loaded");
  const std::string note = "INSERT INTO study_notes (study_uid, description) VALUES ('S-1', 'x')";
  for (const char* q : {"DROP TABLE study_notes", "ALTER TABLE study_notes RENAME TO gone",
                        "ATTACH DATABASE 'escaped.db' AS e", "PRAGMA writable_schema = ON"}) {
    auto r = packed_batch({{note, {}}, {q, {}}}, "sqlite:viewer.db");
    EXPECT_FALSE(r.ok) << q;
  }
  // The generated ids start at S-2, so none repeats the S-1 of the first statement, and the time
  // limit is what stops the batch.
  auto batch_endless = packed_batch(
      {{note, {}},
       {"INSERT INTO study_notes (study_uid, description) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM "
        "n) SELECT 'S-' || (i + 1), ? FROM n",
        {std::string("x")}}},
      "sqlite:viewer.db");
  ASSERT_FALSE(batch_endless.ok);
  EXPECT_EQ(error_of(batch_endless),
            "statement 2 of the batch failed: the batch was stopped after running for 500 ms, the longest a call of "
            "the page may run");
  // Zero rows shows that the first statement's note was rolled back along with the stopped one.
  EXPECT_EQ(select("SELECT count(*) AS n FROM study_notes", json::array(), "sqlite:viewer.db").json[0]["n"], 0);
  EXPECT_EQ(
      select("SELECT count(*) AS n FROM sqlite_master WHERE name = 'study_notes'", json::array(), "sqlite:viewer.db")
          .json[0]["n"],
      1);
}

}  // namespace
