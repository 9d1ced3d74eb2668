/*
 * Turns JSON text into a tree of nodes that know their place in the text. The nlohmann SAX parser
 * pulls characters through TrackingIterator, which publishes the address it has reached in a
 * pointer shared with TreeBuilder. On each event TreeBuilder turns that address into a line and
 * column and hangs the value on the innermost open container, which it keeps on a stack.
 * read_strict_json owns the shared pointer, joins the parts and hands back either the root or the
 * error text.
 */
#include "ingestion/semantic/strict_json.hpp"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

namespace ingestion::semantic_extraction {
namespace {

// An input iterator over the text that publishes how far the JSON lexer has
// read, so that every event of the reader can be given a position.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // `published` points to a pointer outside the iterator, because the parser works on its own
  // copies: whichever copy advances, the builder sees the progress.
  TrackingIterator(const char* at, const char** published) : at_(at), published_(published) {}
  reference operator*() const { return *at_; }
  // Publishes the address just after the character stepped over, so the distance from the start of
  // the text equals the number of bytes read.
  TrackingIterator& operator++() {
    ++at_;
    *published_ = at_;
    return *this;
  }
  // Goes through the prefix form so that this step is published too.
  TrackingIterator operator++(int) {
    TrackingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const TrackingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char** published_;
};

using Kind = StrictJsonNode::Kind;

// Handlers return true to let the parser go on; only parse_error returns false. A key waits in
// pending_key_ until its value is finished, and stack_ holds the open containers from the
// outermost inwards.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
 public:
  TreeBuilder(std::string_view text, const char** read_up_to) : text_(text), read_up_to_(read_up_to) {}

  bool null() override { return leaf(Kind::Null); }
  bool boolean(bool value) override {
    StrictJsonNode& node = start_leaf(Kind::Boolean);
    node.boolean = value;
    return finish_leaf();
  }
  bool number_integer(number_integer_t value) override {
    StrictJsonNode& node = start_leaf(Kind::Integer);
    node.integer = value;
    node.text = std::to_string(value);
    return finish_leaf();
  }
  bool number_unsigned(number_unsigned_t value) override {
    StrictJsonNode& node = start_leaf(Kind::Unsigned);
    node.unsigned_integer = value;
    node.text = std::to_string(value);
    return finish_leaf();
  }
  bool number_float(number_float_t value, const string_t& literal) override {
    StrictJsonNode& node = start_leaf(Kind::Float);
    node.floating = value;
    node.text = literal;
    return finish_leaf();
  }
  bool string(string_t& value) override {
    StrictJsonNode& node = start_leaf(Kind::String);
    node.text = std::move(value);
    return finish_leaf();
  }
  // JSON text has no binary values; the override is there because the base class declares it pure
  // virtual.
  bool binary(binary_t&) override { return leaf(Kind::Null); }
  bool start_object(std::size_t) override { return open(Kind::Object); }
  bool key(string_t& value) override {
    // Keys of containers whose contents are dropped are ignored, so they can't replace a key that
    // is still waiting for its value.
    if (kept()) {
      pending_key_ = std::move(value);
      pending_key_position_ = here();
    }
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Kind::Array); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) override {
    std::string what = error.what();
    // The library's own "[json.exception.parse_error.101] " tag says nothing to a user.
    if (auto close_bracket = what.find("] "); what.starts_with("[json.exception.") && close_bracket != std::string::npos)
      what.erase(0, close_bracket + 2);
    error_ = std::move(what);
    return false;
  }

  StrictJsonNode take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  // Whether values at the current depth are kept in the tree.
  bool kept() const { return open_depth_ <= kStrictJsonKeptDepth; }

  JsonPosition here() const {
    JsonPosition position;
    const std::size_t offset = static_cast<std::size_t>(*read_up_to_ - text_.data());
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
      if (text_[i] == '\n') {
        ++position.line;
        line_start = i + 1;
      }
    }
    position.column = offset - line_start;
    return position;
  }

  // The scratch node is reset first, so no field of the previous leaf carries over. The reference
  // returned is good until finish_leaf moves the node away.
  StrictJsonNode& start_leaf(Kind kind) {
    scratch_ = StrictJsonNode{};
    scratch_.kind = kind;
    scratch_.position = here();
    return scratch_;
  }
  bool finish_leaf() {
    place(std::move(scratch_));
    return true;
  }
  bool leaf(Kind kind) {
    start_leaf(kind);
    return finish_leaf();
  }

  bool open(Kind kind) {
    ++open_depth_;
    // The count rises for every container, but frames are pushed only down to depth 9, one more
    // than the kept depth of 8. The container at depth 9 thus appears in the tree with its kind
    // and position but without contents, and those from depth 10 on leave no trace.
    if (open_depth_ <= kStrictJsonKeptDepth + 1) {
      StrictJsonNode node;
      node.kind = kind;
      node.position = here();
      // The waiting key moves into the frame because keys inside the container will use
      // pending_key_ themselves; close() puts it back.
      Frame frame{std::move(node), std::move(pending_key_), pending_key_position_};
      stack_.push_back(std::move(frame));
    }
    return true;
  }

  bool close() {
    // Must be worked out before the depth is lowered, so that it matches the test open() made for
    // this same container. Otherwise closing depth 10 would pop the frame of depth 9.
    const bool was_kept_frame = open_depth_ <= kStrictJsonKeptDepth + 1;
    --open_depth_;
    if (!was_kept_frame) return true;
    Frame frame = std::move(stack_.back());
    stack_.pop_back();
    pending_key_ = std::move(frame.key);
    pending_key_position_ = frame.key_position;
    // By now the frame is popped and the depth lowered, so place() sees the parent's state and the
    // container's own key.
    place(std::move(frame.node));
    return true;
  }

  // Adds a finished value to the container being read, or makes it the root.
  void place(StrictJsonNode node) {
    // No open container means that this value is the whole document, either a bare value such as 5
    // or the outermost container just closed.
    if (stack_.empty()) {
      root_ = std::move(node);
      return;
    }
    if (!kept()) return;  // inside a container deeper than the tree keeps
    StrictJsonNode& parent = stack_.back().node;
    if (parent.kind == Kind::Array) {
      parent.items.push_back(std::move(node));
    } else {
      // Appended without looking for an equal key, which is what keeps repeats and file order.
      parent.members.push_back(StrictJsonMember{std::move(pending_key_), pending_key_position_, std::move(node)});
    }
  }

  struct Frame {
    StrictJsonNode node;
    std::string key;  // the key under which the container sits in its parent
    JsonPosition key_position;
  };

  std::string_view text_;
  const char** read_up_to_;
  std::vector<Frame> stack_;
  std::size_t open_depth_ = 0;
  std::string pending_key_;
  JsonPosition pending_key_position_;
  StrictJsonNode scratch_;
  StrictJsonNode root_;
  std::string error_;
};

}  // namespace

// Anything but a number gives 0.0, so a caller that must tell that from a real zero checks
// is_number() first. Integers beyond 2^53 may be rounded.
double StrictJsonNode::as_double() const {
  switch (kind) {
    case Kind::Integer: return static_cast<double>(integer);
    case Kind::Unsigned: return static_cast<double>(unsigned_integer);
    case Kind::Float: return floating;
    default: return 0.0;
  }
}

// Numbers are shown from `text`: a float keeps its literal from the file, so 1e3 reads as floating
// point `1e3`.
std::string StrictJsonNode::describe() const {
  switch (kind) {
    case Kind::Null: return "null";
    case Kind::Boolean: return fmt::format("boolean `{}`", boolean ? "true" : "false");
    case Kind::Integer:
    case Kind::Unsigned: return fmt::format("integer `{}`", text);
    case Kind::Float: return fmt::format("floating point `{}`", text);
    case Kind::String: return fmt::format("string \"{}\"", text);
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  return "value";
}

std::string at_position(const JsonPosition& position) {
  return fmt::format(" at line {} column {}", position.line, position.column);
}

// The nodes own their strings, so `text` need only live for the duration of the call. The parser
// is strict by default, so anything but whitespace after the first value is an error.
common::Result<StrictJsonNode, std::string> read_strict_json(std::string_view text) {
  const char* read_up_to = text.data();
  TreeBuilder builder(text, &read_up_to);
  TrackingIterator first(text.data(), &read_up_to);
  TrackingIterator last(text.data() + text.size(), &read_up_to);
  const bool ok = nlohmann::json::sax_parse(first, last, &builder);
  if (!ok) return common::Err(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  return builder.take_root();
}

}  // namespace ingestion::semantic_extraction
