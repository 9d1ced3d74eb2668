#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cctype>
#include <vector>
#include <string_view>

#include "common/log.hpp"
#include "ingestion/extract/markup.hpp"

namespace ingestion {

namespace {

bool is_t_name(std::string_view name) {
  if (name == "t") return true;
  return name.size() >= 2 && name.back() == 't' && (name[name.size() - 2] == ':' || name[name.size() - 2] == '}');
}

// Parse errors are reported once by the extractor itself, not by the
// library's default handler.
void quiet_errors(void*, const char*, ...) {}

bool valid_char(unsigned long cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0xFFFD) ||
         (cp >= 0x10000 && cp <= 0x10FFFF);
}

// A reference the document cannot resolve (an undeclared name, a number that
// is no character) contributes nothing, yet the parser would stop at it; such
// references are taken out before parsing. The five predefined names and
// valid character references stay for the parser to decode.
std::string drop_unresolvable_references(std::string_view xml) {
  std::string out;
  out.reserve(xml.size());
  std::size_t i = 0;
  while (i < xml.size()) {
    if (xml[i] != '&') {
      out += xml[i++];
      continue;
    }
    std::size_t end = xml.find(';', i + 1);
    if (end == std::string_view::npos || end - i > 40) {
      out += xml[i++];
      continue;
    }
    std::string_view ref = xml.substr(i + 1, end - i - 1);
    bool keep = true;
    if (!ref.empty() && ref[0] == '#') {
      bool hex = ref.size() > 1 && (ref[1] == 'x');
      std::string_view digits = ref.substr(hex ? 2 : 1);
      unsigned long cp = 0;
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = (c >= '0' && c <= '9') ? c - '0'
                : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                              : -1;
        if (v < 0) { ok = false; break; }
        cp = cp * (hex ? 16 : 10) + static_cast<unsigned long>(v);
        if (cp > 0x10FFFF) { ok = false; break; }
      }
      keep = ok && valid_char(cp);
    } else {
      bool name = !ref.empty();
      for (char c : ref) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':' ||
              static_cast<unsigned char>(c) >= 0x80)) {
          name = false;
        }
      }
      if (!name) {
        out += xml[i++];
        continue;
      }
      keep = ref == "quot" || ref == "apos" || ref == "amp" || ref == "lt" || ref == "gt";
    }
    if (keep) out.append(xml.substr(i, end - i + 1));
    i = end + 1;
  }
  return out;
}

struct SaxState {
  xmlParserCtxtPtr ctxt = nullptr;
  std::string out;
  bool inside = false;
  // Depth of the t element that turned the flag on, and of self-closing
  // elements whose end event must be ignored.
  int depth = 0;
  std::vector<bool> self_closing;
  bool failed = false;
  std::string message;
  unsigned long position = 0;
};

void on_start(void* user, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int, const xmlChar**, int, int,
              const xmlChar**) {
  auto* st = static_cast<SaxState*>(user);
  // The parser reports "<t/>" as a start and an end; the input still points
  // at "/>" while the start is reported, which tells the two forms apart.
  const xmlChar* cur = st->ctxt->input ? st->ctxt->input->cur : nullptr;
  bool empty = cur && cur[0] == '/' && cur[1] == '>';
  st->self_closing.push_back(empty);
  std::string name = prefix ? std::string(reinterpret_cast<const char*>(prefix)) + ":" : std::string();
  name += reinterpret_cast<const char*>(local);
  if (!empty && is_t_name(name)) st->inside = true;
}

void on_end(void* user, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
  auto* st = static_cast<SaxState*>(user);
  bool empty = !st->self_closing.empty() && st->self_closing.back();
  if (!st->self_closing.empty()) st->self_closing.pop_back();
  if (empty) return;
  std::string name = prefix ? std::string(reinterpret_cast<const char*>(prefix)) + ":" : std::string();
  name += reinterpret_cast<const char*>(local);
  if (is_t_name(name)) {
    st->out += ' ';
    st->inside = false;
  }
}

void on_text(void* user, const xmlChar* text, int len) {
  auto* st = static_cast<SaxState*>(user);
  if (st->inside && len > 0) st->out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
}

void on_error(void* user, xmlErrorPtr error) {
  auto* st = static_cast<SaxState*>(user);
  // Undeclared namespace prefixes and the like are reported as plain
  // errors; only a break of well-formedness ends the pass.
  if (st->failed || !error || error->level != XML_ERR_FATAL) return;
  st->failed = true;
  st->message = error->message ? error->message : "malformed document";
  st->position = xmlByteConsumed(st->ctxt) > 0 ? static_cast<unsigned long>(xmlByteConsumed(st->ctxt)) : 0;
  // Nothing after the first error counts: the text so far is the result.
  xmlStopParser(st->ctxt);
}

}  // namespace

// A streaming SAX pass rather than the pull reader: the reader hands out a
// text only once the parser has gone past it, so text read just before a
// damaged tag would be lost.
std::string extract_text_from_xml(std::string_view xml) {
  // Unresolvable references would stop the parser; they contribute nothing.
  std::string input = drop_unresolvable_references(xml);
  xmlSAXHandler sax{};
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  // Without its own handler a CDATA section would arrive as characters.
  sax.cdataBlock = [](void*, const xmlChar*, int) {};
  sax.serror = on_error;
  SaxState st;
  xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, &st, nullptr, 0, nullptr);
  if (!ctxt) return {};
  st.ctxt = ctxt;
  // No network, no external entities: the input is untrusted.
  xmlCtxtUseOptions(ctxt, XML_PARSE_NONET);
  xmlSetGenericErrorFunc(nullptr, quiet_errors);
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t offset = 0;
  while (!st.failed && offset < input.size()) {
    std::size_t n = std::min(kChunk, input.size() - offset);
    xmlParseChunk(ctxt, input.data() + offset, static_cast<int>(n), 0);
    offset += n;
  }
  if (!st.failed) xmlParseChunk(ctxt, nullptr, 0, 1);
  if (st.failed) {
    std::string message = st.message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    common::log_error("XML parse error at position {}: {}", st.position, message);
  }
  xmlFreeParserCtxt(ctxt);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  return std::move(st.out);
}

}  // namespace ingestion
