#include <gumbo.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "ingestion/extract/markup.hpp"

namespace ingestion {

namespace {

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
// of stack long before the parser minds.
void collect_text(const GumboNode* root, std::vector<std::string_view>& out) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
      out.emplace_back(node->v.text.text);
      continue;
    }
    if (!is_container(node)) continue;
    if (node->v.element.tag == GUMBO_TAG_SCRIPT || node->v.element.tag == GUMBO_TAG_STYLE) continue;
    push_children(node, pending);
  }
}

void find_bodies(const GumboNode* root, std::vector<const GumboNode*>& out) {
  std::vector<const GumboNode*> pending{root};
  while (!pending.empty()) {
    const GumboNode* node = pending.back();
    pending.pop_back();
    if (!is_container(node)) continue;
    if (node->v.element.tag == GUMBO_TAG_BODY) out.push_back(node);
    push_children(node, pending);
  }
}

std::string join_space(const std::vector<std::string_view>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ' ';
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::string extract_text_from_html_string(std::string_view html) {
  const std::string bounded = bound_html_nesting(html);
  // The parser records each parse error with a copy of the open elements:
  // a malformed page of stray table tags fills memory with them, and none
  // is ever read.
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* parsed = gumbo_parse_with_options(&options, bounded.data(), bounded.size());
  std::vector<const GumboNode*> bodies;
  find_bodies(parsed->root, bodies);
  std::string text;
  for (const GumboNode* body : bodies) {
    std::vector<std::string_view> parts;
    collect_text(body, parts);
    text += join_space(parts);
  }
  if (common::trim(text).empty()) {
    std::vector<std::string_view> parts;
    collect_text(parsed->root, parts);
    text = join_space(parts);
  }
  gumbo_destroy_output(&options, parsed);
  std::string out;
  for (auto word : common::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

}  // namespace ingestion
