// Plain text out of HTML, XML and RTF markup. None of these fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ingestion {

// Text nodes of the body (or, for an empty body, of the whole document),
// without script and style, white space collapsed to single spaces. Tags
// nested deeper than kMaxHtmlDepth are left out first (their text stays),
// and attributes past kMaxHtmlAttributes of one tag, so the time taken
// grows with the page's size, not with its depth or a tag's width squared.
std::string extract_text_from_html_string(std::string_view html);

inline constexpr std::size_t kMaxHtmlDepth = 512;
inline constexpr std::size_t kMaxHtmlAttributes = 256;

// The page with every start and end tag below `max_depth` levels of nesting
// replaced by a space, and every start tag cut after `max_attributes`
// attributes; comments, the text of script, style and the like, and tags
// that do not nest (void elements, those closed by their next sibling) are
// copied as they are.
std::string bound_html_nesting(std::string_view html, std::size_t max_depth = kMaxHtmlDepth,
                               std::size_t max_attributes = kMaxHtmlAttributes);
// The same without a copy of a page within both bounds: the page itself,
// or the changed page, kept in `storage`.
std::string_view bound_html_nesting(std::string_view html, std::string& storage, std::size_t max_depth = kMaxHtmlDepth,
                                    std::size_t max_attributes = kMaxHtmlAttributes);

// The text of elements named "t" (any prefix), each followed by one space.
// Malformed input ends the pass with one line on standard error.
std::string extract_text_from_xml(std::string_view xml);

// The text of every element of an XML document that stands on its own (a
// file of the vault, not a part of an office archive), CDATA included; the
// texts of neighbouring elements are separated by a space, each line is
// trimmed and empty lines are dropped. Malformed input ends the pass as
// above.
std::string extract_text_from_xml_document(std::string_view xml);

// The same text out of XML handed over a piece at a time, so that only the
// parser's state and the text are held, never the whole part; at most
// `max_text` bytes of text are kept (cut on a character boundary).
class XmlTextStream {
 public:
  // `every_element`: keep the text of all elements, not only of t elements.
  explicit XmlTextStream(std::size_t max_text, bool every_element = false);
  ~XmlTextStream();
  XmlTextStream(const XmlTextStream&) = delete;
  XmlTextStream& operator=(const XmlTextStream&) = delete;

  // False once more bytes would change nothing: the text is full or the
  // document is malformed.
  bool feed(std::string_view bytes);
  // Ends the parse and gives the text.
  std::string finish();
  // Whether text was left out for want of room.
  bool cut() const;

 private:
  struct State;
  State* state_;
};

// The longest start of `text` of at most `max_bytes` bytes that does not end
// inside a multi-byte UTF-8 sequence.
std::string_view utf8_cut(std::string_view text, std::size_t max_bytes);

// Control words and braces dropped; lines trimmed, empty ones removed.
std::string strip_rtf(std::string_view rtf);

}  // namespace ingestion
