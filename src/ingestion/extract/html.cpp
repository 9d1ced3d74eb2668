#include <gumbo.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/text.hpp"
#include "ingestion/extract/markup.hpp"

namespace ingestion {

namespace {

// The parser allocates every node, string and vector of its tree on its own
// and, with the C library's allocator, frees them one by one when the tree
// goes: a sixth of a page's time went to that. Here they come out of large
// blocks freed together. What the parser gives back meanwhile (a buffer it
// outgrew, an end tag's attributes) goes on the list of its size class and
// serves the next request of that class; the classes are a quarter of a
// power of two apart, so the memory held stays within a quarter more than
// what the parser holds.
class ParseArena {
 public:
  ParseArena() = default;
  ~ParseArena() {
    for (void* block : blocks_) std::free(block);
    for (void* own : own_) std::free(own);
  }
  ParseArena(const ParseArena&) = delete;
  ParseArena& operator=(const ParseArena&) = delete;

  static void* allocate(void* arena, std::size_t size) { return static_cast<ParseArena*>(arena)->take(size); }
  static void deallocate(void* arena, void* pointer) { static_cast<ParseArena*>(arena)->give_back(pointer); }

 private:
  // Each allocation is preceded by its size class. The parser's structures
  // hold pointers, sizes and ints, so 8-byte alignment is all they need.
  static constexpr std::size_t kHeader = 8;
  // Up to 128 bytes a class every 16 bytes, then four classes to each
  // doubling, up to 64 KiB; past it, an allocation of its own.
  static constexpr std::size_t kLargest = std::size_t{64} << 10;
  static constexpr unsigned kClasses = 8 + (16 - 7) * 4;
  static constexpr std::uint64_t kOwnAllocation = 0xFF;
  static constexpr std::size_t kBlock = std::size_t{256} << 10;

  struct SizeClass {
    unsigned index;
    std::size_t bytes;
  };
  static SizeClass size_class(std::size_t whole) {
    if (whole <= 128) {  // whole is at least kHeader
      const auto sixteens = static_cast<unsigned>((whole + 15) / 16);
      return {sixteens - 1, std::size_t{sixteens} * 16};
    }
    const auto bits = static_cast<unsigned>(std::bit_width(whole - 1));  // 2^(bits-1) < whole <= 2^bits
    const std::size_t half = std::size_t{1} << (bits - 1);
    const std::size_t step = half / 4;
    const std::size_t quarters = (whole - half + step - 1) / step;  // 1..4
    return {8 + (bits - 8) * 4 + static_cast<unsigned>(quarters) - 1, half + quarters * step};
  }

  struct Free {
    Free* next;
  };

  void* take(std::size_t size) {
    const std::size_t whole = size + kHeader;
    std::uint64_t* start;
    // Out of memory, the parser is told as the C library would tell it.
    if (whole > kLargest) {
      start = static_cast<std::uint64_t*>(std::malloc(whole));
      if (!start) return nullptr;
      own_.insert(start);
      *start = kOwnAllocation;
      return start + 1;
    }
    const SizeClass chosen = size_class(whole);
    if (Free* reused = free_[chosen.index]) {
      free_[chosen.index] = reused->next;
      start = reinterpret_cast<std::uint64_t*>(reused) - 1;
    } else {
      const std::size_t bytes = chosen.bytes;
      if (left_ < bytes) {
        void* block = std::malloc(kBlock);
        if (!block) return nullptr;
        blocks_.push_back(block);
        next_ = static_cast<char*>(block);
        left_ = kBlock;
      }
      start = reinterpret_cast<std::uint64_t*>(next_);
      next_ += bytes;
      left_ -= bytes;
    }
    *start = chosen.index;
    return start + 1;
  }

  void give_back(void* pointer) {
    if (!pointer) return;
    std::uint64_t* start = static_cast<std::uint64_t*>(pointer) - 1;
    if (*start == kOwnAllocation) {
      own_.erase(start);
      std::free(start);
      return;
    }
    Free* freed = static_cast<Free*>(pointer);
    freed->next = free_[*start];
    free_[*start] = freed;
  }

  std::vector<void*> blocks_;
  std::unordered_set<void*> own_;  // the allocations of their own still held
  char* next_ = nullptr;
  std::size_t left_ = 0;
  Free* free_[kClasses] = {};
};

// The length of the white space character (is_white_space) that starts at
// `p`, or 0. Past ASCII only sequences led by C2, E1, E2 or E3 encode one.
std::size_t white_space_at(const unsigned char* p) {
  const unsigned char c = p[0];
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D) ? 1 : 0;
  char32_t cp;
  std::size_t length;
  if (c == 0xC2 && (p[1] & 0xC0) == 0x80) {
    cp = static_cast<char32_t>(((c & 0x1F) << 6) | (p[1] & 0x3F));
    length = 2;
  } else if (c >= 0xE1 && c <= 0xE3 && (p[1] & 0xC0) == 0x80 && (p[2] & 0xC0) == 0x80) {
    cp = static_cast<char32_t>(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
    length = 3;
  } else {
    return 0;
  }
  return common::is_white_space(cp) ? length : 0;
}

// The words of the texts handed to it, one space between each two: white
// space inside a text and the break between two texts only part words.
class Words {
 public:
  explicit Words(std::string& out) : out_(out) {}

  void add(const char* text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
      if (const std::size_t space = white_space_at(p)) {
        in_word_ = false;
        p += space;
        continue;
      }
      const unsigned char* word = p;
      do ++p;
      while (*p && !white_space_at(p));
      if (!in_word_ && !out_.empty()) out_ += ' ';
      out_.append(reinterpret_cast<const char*>(word), static_cast<std::size_t>(p - word));
      in_word_ = true;
    }
  }
  void part() { in_word_ = false; }

 private:
  std::string& out_;
  bool in_word_ = false;
};

bool is_container(const GumboNode* node) {
  return node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
}

// Pushes the node's children so that the first is taken next.
void push_children(const GumboNode* node, std::vector<const GumboNode*>& pending) {
  const GumboVector& children = node->v.element.children;
  for (unsigned i = children.length; i > 0; --i) pending.push_back(static_cast<const GumboNode*>(children.data[i - 1]));
}

// Both walks keep their own stack of nodes still to visit: a document nests
// as deep as its author likes, and a call per level would run a thread out
// of stack long before the parser minds. Neighbouring texts are parted,
// whichever elements lie between them.
void collect_text(const GumboNode* root, Words& words, std::vector<const GumboNode*>& pending) {
  pending.assign(1, root);
  bool first = true;
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      if (!first) words.part();
      first = false;
      words.add(node->v.text.text);
      continue;
    }
    if (!is_container(node)) continue;
    if (node->v.element.tag == GUMBO_TAG_SCRIPT || node->v.element.tag == GUMBO_TAG_STYLE) continue;
    push_children(node, pending);
  }
}

void find_bodies(const GumboNode* root, std::vector<const GumboNode*>& out, std::vector<const GumboNode*>& pending) {
  pending.assign(1, root);
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (!is_container(node)) continue;
    if (node->v.element.tag == GUMBO_TAG_BODY) out.push_back(node);
    push_children(node, pending);
  }
}

}  // namespace

std::string extract_text_from_html_string(std::string_view html) {
  std::string bounded;
  const std::string_view page = bound_html_nesting(html, bounded);
  ParseArena arena;
  // The parser records each parse error with a copy of the open elements:
  // a malformed page of stray table tags fills memory with them, and none
  // is ever read.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  options.allocator = &ParseArena::allocate;
  options.deallocator = &ParseArena::deallocate;
  options.userdata = &arena;
  // The tree lives in the arena and goes with it: it is not destroyed node
  // by node.
  const GumboOutput* parsed = gumbo_parse_with_options(&options, page.data(), page.size());
  std::vector<const GumboNode*> bodies, pending;
  find_bodies(parsed->root, bodies, pending);
  // The texts of one body are parted from each other, those of the next
  // body follow on (as the texts of each body joined, then put together).
  std::string out;
  {
    Words words(out);
    for (const GumboNode* body : bodies) collect_text(body, words, pending);
  }
  if (out.empty()) {
    Words words(out);
    collect_text(parsed->root, words, pending);
  }
  return out;
}

}  // namespace ingestion
