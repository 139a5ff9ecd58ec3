// The program's own SQL plugin behind a line protocol, so that the page's data layer can run its
// statements against SQLite with the library's real migrations in its unit tests.
//
// Usage: sql_page_host <data directory>
// Each line on standard input is one call: {"id": n, "command": "plugin:sql|...", "args": "<the
// call's JSON body as text>"}, or, for a call whose body is bytes (a packed statement or batch),
// "hex" with the body in hex in place of "args". A body that is no JSON is refused as the program
// refuses it. Each answer is one line on standard output: {"id": n, "ok": true|false,
// "value": ...}, the value being the plugin's reply or its rejection.
#include <cstdint>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "persistence/loaded_databases.hpp"
#include "persistence/migrations.hpp"
#include "shell/sql/sql_plugin.hpp"

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool from_hex(const std::string& hex, std::vector<std::uint8_t>& out) {
  if (hex.size() % 2 != 0) return false;
  out.resize(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit(hex[2 * i]);
    const int lo = hex_digit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

nlohmann::ordered_json answer(const nlohmann::json& id, const Response& r) {
  nlohmann::ordered_json value;
  if (r.kind == Response::Kind::JsonText) {
    value = nlohmann::ordered_json::parse(r.text);
  } else {
    value = r.json;
  }
  return {{"id", id}, {"ok", r.ok}, {"value", value}};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: sql_page_host <data directory>\n";
    return 2;
  }
  sql::SqlPlugin plugin(argv[1], std::make_shared<persistence::LoadedDatabases>(),
                        {{"sqlite:viewer.db", persistence::library_migrations()}});
  std::string line;
  while (std::getline(std::cin, line)) {
    auto call = nlohmann::json::parse(line, nullptr, false);
    if (call.is_discarded() || !call.is_object() || !call.contains("command")) {
      std::cerr << "sql_page_host: a line that is no call: " << line.substr(0, 200) << "\n";
      return 2;
    }
    const auto id = call.value("id", nlohmann::json());
    std::vector<std::uint8_t> body;
    if (call.contains("hex") && !from_hex(call["hex"].get<std::string>(), body)) {
      std::cerr << "sql_page_host: a body that is no hex\n";
      return 2;
    }
    auto args = nlohmann::json::object();
    if (call.contains("args")) {
      args = nlohmann::json::parse(call["args"].get<std::string>(), nullptr, false);
      if (args.is_discarded()) {
        std::cout << answer(id, Response::reject("invalid JSON body")).dump() << "\n" << std::flush;
        continue;
      }
    }
    const auto reply = answer(id, plugin.handle(call["command"].get<std::string>(), args, body));
    std::cout << reply.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n" << std::flush;
  }
  return 0;
}
