#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

// What crosses the IPC bridge, without any platform type: the shell turns a page request into an
// Invocation and a Response back into a reply.

struct Invocation {
  std::string command;
  // The JSON argument object; null when the request carried a raw body instead.
  nlohmann::json args = nlohmann::json::object();
  // The raw request body of a byte upload (fs write_file), empty otherwise.
  std::vector<std::uint8_t> body;
  // Request headers, lower-case names.
  std::map<std::string, std::string> headers;
};

struct Response {
  enum class Kind { Json, JsonText, Bytes };

  bool ok = true;
  Kind kind = Kind::Json;
  nlohmann::ordered_json json;      // the reply, or the rejection value, when kind is Json
  std::string text;                 // JSON already serialised (large listings), when kind is JsonText
  std::vector<std::uint8_t> bytes;  // the raw reply when kind is Bytes

  static Response value(nlohmann::ordered_json v) { return Response{true, Kind::Json, std::move(v), {}, {}}; }
  static Response json_text(std::string t) { return Response{true, Kind::JsonText, nullptr, std::move(t), {}}; }
  static Response raw(std::vector<std::uint8_t> b) { return Response{true, Kind::Bytes, nullptr, {}, std::move(b)}; }
  static Response reject(nlohmann::ordered_json error) { return Response{false, Kind::Json, std::move(error), {}, {}}; }
};

// Answers one call. May be called from any thread, exactly once; the shell moves the answer to the
// main thread before it touches the web view.
using Responder = std::function<void(Response)>;
