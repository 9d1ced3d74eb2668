#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cctype>
#include <vector>
#include <string_view>

#include "common/log.hpp"
#include "common/text.hpp"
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
  // A document on its own keeps the text of every element; an office part
  // keeps only its t elements, where the visible text lives.
  bool every_element = false;
  bool inside = false;
  // Depth of the t element that turned the flag on, and of self-closing
  // elements whose end event must be ignored.
  int depth = 0;
  std::vector<bool> self_closing;
  bool failed = false;
  std::string message;
  unsigned long position = 0;
  std::size_t max_text = 0;
  bool cut = false;
};

// How much of `bytes` can be handed over now: a character or a reference
// that the end of `bytes` splits waits for the rest.
std::size_t complete_prefix(std::string_view bytes) {
  std::size_t end = bytes.size();
  for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (length > back) end = bytes.size() - back;
    break;
  }
  // drop_unresolvable_references looks at most 40 bytes past an "&".
  const std::size_t from = end > 41 ? end - 41 : 0;
  const std::size_t amp = bytes.substr(0, end).rfind('&');
  if (amp != std::string_view::npos && amp >= from && bytes.substr(amp, end - amp).find(';') == std::string_view::npos)
    end = amp;
  return end;
}

// Texts of neighbouring elements ("<a>x</a><b>y</b>") stay two words.
void separate(SaxState& st) {
  if (st.cut || st.out.empty() || st.out.size() >= st.max_text) return;
  const char last = st.out.back();
  if (last != ' ' && last != '\n' && last != '\t' && last != '\r') st.out += ' ';
}

void on_start(void* user, const xmlChar* local, const xmlChar* prefix, const xmlChar*, int, const xmlChar**, int, int,
              const xmlChar**) {
  auto* st = static_cast<SaxState*>(user);
  // The parser reports "<t/>" as a start and an end; the input still points
  // at "/>" while the start is reported, which tells the two forms apart.
  const xmlChar* cur = st->ctxt->input ? st->ctxt->input->cur : nullptr;
  bool empty = cur && cur[0] == '/' && cur[1] == '>';
  st->self_closing.push_back(empty);
  if (st->every_element) {
    separate(*st);
    return;
  }
  std::string name = prefix ? std::string(reinterpret_cast<const char*>(prefix)) + ":" : std::string();
  name += reinterpret_cast<const char*>(local);
  if (!empty && is_t_name(name)) st->inside = true;
}

void on_end(void* user, const xmlChar* local, const xmlChar* prefix, const xmlChar*) {
  auto* st = static_cast<SaxState*>(user);
  bool empty = !st->self_closing.empty() && st->self_closing.back();
  if (!st->self_closing.empty()) st->self_closing.pop_back();
  if (empty) return;
  if (st->every_element) {
    separate(*st);
    return;
  }
  std::string name = prefix ? std::string(reinterpret_cast<const char*>(prefix)) + ":" : std::string();
  name += reinterpret_cast<const char*>(local);
  if (is_t_name(name)) {
    if (st->out.size() < st->max_text) st->out += ' ';
    st->inside = false;
  }
}

void on_text(void* user, const xmlChar* text, int len) {
  auto* st = static_cast<SaxState*>(user);
  if (!(st->inside || st->every_element) || len <= 0 || st->cut) return;
  st->out.append(reinterpret_cast<const char*>(text), static_cast<std::size_t>(len));
  if (st->out.size() >= st->max_text) {
    st->cut = st->out.size() > st->max_text;
    st->out.resize(utf8_cut(st->out, st->max_text).size());
    if (st->cut) xmlStopParser(st->ctxt);
  }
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
struct XmlTextStream::State {
  xmlSAXHandler sax{};
  SaxState st;
  std::string pending;  // bytes that wait for the rest of a character or reference
  bool done = false;
};

XmlTextStream::XmlTextStream(std::size_t max_text, bool every_element) : state_(new State) {
  state_->st.every_element = every_element;
  xmlSAXHandler& sax = state_->sax;
  sax.initialized = XML_SAX2_MAGIC;
  sax.startElementNs = on_start;
  sax.endElementNs = on_end;
  sax.characters = on_text;
  // Without its own handler a CDATA section would arrive as characters; in
  // an office part it is no visible text, in a document of its own it is.
  if (every_element)
    sax.cdataBlock = on_text;
  else
    sax.cdataBlock = [](void*, const xmlChar*, int) {};
  sax.serror = on_error;
  state_->st.max_text = max_text;
  state_->st.ctxt = xmlCreatePushParserCtxt(&sax, &state_->st, nullptr, 0, nullptr);
  // No network, no external entities: the input is untrusted.
  if (state_->st.ctxt) xmlCtxtUseOptions(state_->st.ctxt, XML_PARSE_NONET);
}

XmlTextStream::~XmlTextStream() {
  if (state_->st.ctxt) xmlFreeParserCtxt(state_->st.ctxt);
  delete state_;
}

namespace {

bool parse_piece(SaxState& st, std::string_view piece, bool last) {
  // Unresolvable references would stop the parser; they contribute nothing.
  const std::string input = drop_unresolvable_references(common::utf8_lossy(piece));
  xmlSetGenericErrorFunc(nullptr, quiet_errors);
  constexpr std::size_t kChunk = 64 * 1024;
  std::size_t offset = 0;
  while (!st.failed && !st.cut && offset < input.size()) {
    const std::size_t n = std::min(kChunk, input.size() - offset);
    xmlParseChunk(st.ctxt, input.data() + offset, static_cast<int>(n), 0);
    offset += n;
  }
  if (last && !st.failed && !st.cut) xmlParseChunk(st.ctxt, nullptr, 0, 1);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  return !st.failed && !st.cut;
}

}  // namespace

bool XmlTextStream::feed(std::string_view bytes) {
  State& s = *state_;
  if (!s.st.ctxt || s.done || s.st.failed || s.st.cut) return false;
  s.pending.append(bytes);
  const std::size_t ready = complete_prefix(s.pending);
  const bool going = parse_piece(s.st, std::string_view(s.pending).substr(0, ready), false);
  s.pending.erase(0, ready);
  return going;
}

std::string XmlTextStream::finish() {
  State& s = *state_;
  if (!s.st.ctxt || s.done) return std::move(s.st.out);
  s.done = true;
  if (!s.st.failed && !s.st.cut) parse_piece(s.st, s.pending, true);
  s.pending.clear();
  if (s.st.failed) {
    std::string message = s.st.message;
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    common::log_error("XML parse error at position {}: {}", s.st.position, message);
  }
  return std::move(s.st.out);
}

bool XmlTextStream::cut() const { return state_->st.cut; }

std::string_view utf8_cut(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string extract_text_from_xml(std::string_view xml) {
  XmlTextStream stream(std::string::npos);
  stream.feed(xml);
  return stream.finish();
}

std::string extract_text_from_xml_document(std::string_view xml) {
  XmlTextStream stream(std::string::npos, true);
  stream.feed(xml);
  const std::string text = stream.finish();
  // Indentation between elements is no text: each line trimmed, empty
  // lines dropped.
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front()))) line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.remove_suffix(1);
    if (!line.empty()) {
      if (!out.empty()) out += '\n';
      out.append(line);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace ingestion
