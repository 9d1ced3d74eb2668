/*
 * Builds the JSON tree from the library's SAX events, so that a repeated key or too deep a nesting
 * can stop the parse midway. Opening a container pushes a frame, values go into the top frame, and
 * closing pops the frame and puts its value into the one below. The root is handed out only after
 * the parser reports success.
 */
#include "common/strict_json.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace common {
namespace {

// Builds the document while checking each object's keys and the depth.
class StrictSax : public nlohmann::json_sax<Json> {
 public:
  explicit StrictSax(std::size_t max_depth) : max_depth_(max_depth) {}

  bool null() override { return put(Json(nullptr)); }
  bool boolean(bool v) override { return put(Json(v)); }
  bool number_integer(number_integer_t v) override { return put(Json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
  bool string(string_t& v) override { return put(Json(std::move(v))); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool key(string_t& k) override {
    // The set belongs to the innermost open object, so the same key may appear again in another
    // object. Returning false ends the parse.
    if (!frames_.back().keys.insert(k).second) return false;
    pending_key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

  std::optional<Json> take() { return done_ ? std::optional<Json>(std::move(root_)) : std::nullopt; }

 private:
  struct Frame {
    Json value;
    std::unordered_set<std::string> keys;
    std::string key;  // the key under which this container goes into its parent
  };

  bool put(Json v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    auto& parent = frames_.back().value;
    if (parent.is_object())
      parent[pending_key_] = std::move(v);
    else
      parent.push_back(std::move(v));
    return true;
  }

  bool open(Json container) {
    // With a limit of 2, [[1]] passes and [[[1]]] fails, as the third opening finds two frames. A
    // bare scalar opens none.
    if (frames_.size() >= max_depth_) return false;
    frames_.push_back(Frame{std::move(container), {}, pending_key_});
    return true;
  }

  bool close() {
    Frame frame = std::move(frames_.back());
    frames_.pop_back();
    // Keys inside the container have overwritten pending_key_. In {"a":{"b":1}} it holds b when
    // the inner object closes and must be a again before put stores that object.
    pending_key_ = std::move(frame.key);
    return put(std::move(frame.value));
  }

  std::size_t max_depth_;
  std::vector<Frame> frames_;
  std::string pending_key_;
  Json root_;
  bool done_ = false;
};

}  // namespace

std::optional<Json> parse_strict_json(std::string_view text, std::size_t max_depth) {
  // The library would skip a leading byte-order mark by itself, so it is refused before parsing.
  if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  StrictSax sax(max_depth);
  bool ok = false;
  try {
    ok = Json::sax_parse(text, &sax, nlohmann::json::input_format_t::json, /*strict=*/true);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!ok) return std::nullopt;
  return sax.take();
}

}  // namespace common
