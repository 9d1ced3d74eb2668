#include <gumbo.h>

#include <string>
#include <vector>

#include "common/text.hpp"
#include "ingestion/extract/markup.hpp"

namespace ingestion {

namespace {

void collect_text(const GumboNode* node, std::vector<std::string_view>& out) {
  if (node->type == GUMBO_NODE_TEXT || node->type == GUMBO_NODE_WHITESPACE || node->type == GUMBO_NODE_CDATA) {
    out.emplace_back(node->v.text.text);
    return;
  }
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  if (node->v.element.tag == GUMBO_TAG_SCRIPT || node->v.element.tag == GUMBO_TAG_STYLE) return;
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) collect_text(static_cast<const GumboNode*>(children.data[i]), out);
}

void find_bodies(const GumboNode* node, std::vector<const GumboNode*>& out) {
  if (node->type != GUMBO_NODE_ELEMENT && node->type != GUMBO_NODE_TEMPLATE) return;
  if (node->v.element.tag == GUMBO_TAG_BODY) out.push_back(node);
  const GumboVector& children = node->v.element.children;
  for (unsigned i = 0; i < children.length; ++i) find_bodies(static_cast<const GumboNode*>(children.data[i]), out);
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
  GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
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
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  std::string out;
  for (auto word : common::split_white_space(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

}  // namespace ingestion
