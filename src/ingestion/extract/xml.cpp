#include <libxml/xmlreader.h>

#include <cctype>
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

}  // namespace

std::string extract_text_from_xml(std::string_view xml) {
  std::string out;
  // No network, no external entities: the input is untrusted.
  std::string input = drop_unresolvable_references(xml);
  xmlTextReaderPtr reader =
      xmlReaderForMemory(input.data(), static_cast<int>(input.size()), nullptr, nullptr, XML_PARSE_NONET | XML_PARSE_RECOVER);
  if (!reader) return out;
  // The reader hands out a text only once its element is complete, so a
  // strict pass would lose the text before a damaged tag; recovery keeps it,
  // and the first error is still reported.
  struct FirstError {
    bool seen = false;
    std::string message;
    long position = 0;
    xmlTextReaderPtr reader = nullptr;
  } first;
  first.reader = reader;
  xmlTextReaderSetStructuredErrorHandler(
      reader,
      [](void* arg, xmlErrorPtr error) {
        auto* f = static_cast<FirstError*>(arg);
        if (f->seen || !error) return;
        f->seen = true;
        f->message = error->message ? error->message : "malformed document";
        f->position = xmlTextReaderByteConsumed(f->reader);
      },
      &first);
  xmlSetGenericErrorFunc(nullptr, quiet_errors);
  bool inside = false;
  int status = 0;
  while ((status = xmlTextReaderRead(reader)) == 1) {
    int type = xmlTextReaderNodeType(reader);
    const xmlChar* raw_name = xmlTextReaderConstName(reader);
    std::string_view name = raw_name ? reinterpret_cast<const char*>(raw_name) : "";
    switch (type) {
      case XML_READER_TYPE_ELEMENT:
        if (is_t_name(name) && !xmlTextReaderIsEmptyElement(reader)) inside = true;
        break;
      case XML_READER_TYPE_END_ELEMENT:
        if (is_t_name(name)) {
          out += ' ';
          inside = false;
        }
        break;
      case XML_READER_TYPE_TEXT:
      case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
      case XML_READER_TYPE_WHITESPACE:
        if (inside) {
          const xmlChar* value = xmlTextReaderConstValue(reader);
          if (value) out += reinterpret_cast<const char*>(value);
        }
        break;
      default:
        break;
    }
  }
  if (first.seen || status < 0) {
    std::string message = first.seen ? first.message : "malformed document";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    common::log_error("XML parse error at position {}: {}", first.seen ? first.position : xmlTextReaderByteConsumed(reader),
                      message);
  }
  xmlFreeTextReader(reader);
  xmlSetGenericErrorFunc(nullptr, nullptr);
  return out;
}

}  // namespace ingestion
