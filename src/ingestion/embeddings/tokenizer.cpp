/*
 * Turns text into the token ids of a BERT-style WordPiece model, configured from a tokenizer.json.
 * Loading goes through parse(), which accepts only the component types that the encoding code
 * implements and reports others as errors instead of producing different ids. encode() cuts out
 * the raw added tokens first, normalises the stretches between them, cuts out the normalised added
 * tokens, and splits the rest into words and then vocabulary pieces. The ids are cut to the
 * maximum length last, with room kept for the special tokens around them. Encoding only reads the
 * tokenizer's state, which parse() has filled in.
 */
#include "ingestion/embeddings/tokenizer.hpp"

#include "common/text.hpp"

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include <fmt/core.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>

namespace embeddings {
namespace {

// nlohmann::json rather than the ordered alias: the vocabulary is an object of
// some 30,000 keys, and the ordered map would make parsing it quadratic.
using Json = nlohmann::json;

// The model's vocabulary is at most a million entries (config.json's bound).
constexpr std::int64_t kMaxTokenId = 999'999;

utf8proc_category_t category(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp));
}

bool is_bert_whitespace(char32_t cp) {
  return cp == '\t' || cp == '\n' || cp == '\r' || common::is_white_space(cp);
}

// Control, format and private-use characters, which the cleaning step drops;
// tab, line feed and carriage return count as white space instead.
bool is_bert_control(char32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\r') return false;
  auto c = category(cp);
  return c == UTF8PROC_CATEGORY_CC || c == UTF8PROC_CATEGORY_CF || c == UTF8PROC_CATEGORY_CO;
}

// Covers Han ideographs only. Kana and Hangul fall outside these ranges, so normalize() does not
// put spaces around them.
bool is_cjk_ideograph(char32_t cp) {
  return (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
         (cp >= 0x20000 && cp <= 0x2A6DF) || (cp >= 0x2A700 && cp <= 0x2B73F) ||
         (cp >= 0x2B740 && cp <= 0x2B81F) || (cp >= 0x2B820 && cp <= 0x2CEAF) ||
         (cp >= 0xF900 && cp <= 0xFAFF) || (cp >= 0x2F800 && cp <= 0x2FA1F);
}

// ASCII punctuation (which includes symbols such as $, + and ~) or any
// Unicode punctuation category.
bool is_bert_punctuation(char32_t cp) {
  // The category test below would miss ASCII symbols: '$' (36) is a currency symbol and '+' (43) a
  // mathematical one, yet both must split words.
  if ((cp >= 33 && cp <= 47) || (cp >= 58 && cp <= 64) || (cp >= 91 && cp <= 96) ||
      (cp >= 123 && cp <= 126))
    return true;
  switch (category(cp)) {
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
      return true;
    default:
      return false;
  }
}

// Canonical decomposition with canonical ordering of combining marks.
std::u32string nfd(const std::u32string& text) {
  if (text.empty()) return {};
  std::string utf8 = common::encode_utf8(text);
  auto options = static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE);
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  auto len = static_cast<utf8proc_ssize_t>(utf8.size());
  // With no buffer the call only reports how many code points are needed; the second call fills a
  // buffer of that size. U+00E9, for instance, needs two: U+0065 and U+0301.
  auto needed = utf8proc_decompose(bytes, len, nullptr, 0, options);
  if (needed < 0) return text;  // cannot happen for valid code points
  std::vector<utf8proc_int32_t> buf(static_cast<std::size_t>(needed));
  auto got = utf8proc_decompose(bytes, len, buf.data(), needed, options);
  if (got < 0) return text;
  std::u32string out;
  out.reserve(static_cast<std::size_t>(got));
  for (utf8proc_ssize_t i = 0; i < got; ++i) out.push_back(static_cast<char32_t>(buf[static_cast<std::size_t>(i)]));
  return out;
}

// A literal token found in a text: [begin, end) is the stretch it takes,
// including any white space it swallows.
struct Match {
  std::size_t begin, end;
  std::int32_t id;
};

// Leftmost-longest matching of literal tokens, as the added vocabulary is
// matched: at each position the longest token that starts there wins.
std::vector<Match> find_added(const std::u32string& text, const std::vector<Tokenizer::AddedToken>& tokens) {
  std::vector<Match> out;
  if (tokens.empty()) return out;
  // `floor` is the end of the previous match. A token that swallows white space on its left may
  // not reach back past it, so matches come out in order and never overlap, which the callers need
  // when they compute the stretch between two matches.
  std::size_t pos = 0, floor = 0;
  while (pos < text.size()) {
    const Tokenizer::AddedToken* best = nullptr;
    for (const auto& t : tokens) {
      // Starting from length 0 with a strict comparison means an empty content is never chosen, so
      // each match moves `pos` forward. Of two entries with the same content, the first in the
      // list wins.
      if (t.content.size() > (best ? best->content.size() : 0) &&
          text.compare(pos, t.content.size(), t.content) == 0)
        best = &t;
    }
    if (!best) {
      ++pos;
      continue;
    }
    std::size_t begin = pos, end = pos + best->content.size();
    // In "a <m> b", a token "<m>" that strips on both sides is found at 2 to 5 and widened to 1 to
    // 6, so neither space reaches the word splitter.
    if (best->lstrip)
      while (begin > floor && common::is_white_space(text[begin - 1])) --begin;
    if (best->rstrip)
      while (end < text.size() && common::is_white_space(text[end])) ++end;
    out.push_back({begin, end, best->id});
    pos = floor = end;
  }
  return out;
}

// A missing key and an explicit null both give the fallback; a value of another type, such as the
// string "true", is an error.
common::Result<bool, std::string> get_bool(const Json& obj, const char* key, bool fallback) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return common::Err(fmt::format("\"{}\" is not a boolean", key));
  return it->get<bool>();
}

// The upper bound also limits how far a single id can make parse() grow id_to_token_.
common::Result<std::int32_t, std::string> get_id(const Json& value) {
  if (!value.is_number_integer()) return common::Err(std::string("a token id is not an integer"));
  // An unsigned value too large for 64 signed bits turns negative here and is caught by the range
  // test.
  auto id = value.get<std::int64_t>();
  if (id < 0 || id > kMaxTokenId) return common::Err(fmt::format("token id {} is out of range", id));
  return static_cast<std::int32_t>(id);
}

// Null means the key is absent or `obj` is not an object, so lookups can be chained without a type
// test before each. A key that holds JSON null still gives a pointer, which is why callers test
// is_null() where null is allowed.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

}  // namespace

// parse() reports the problems it expects as results; the catch turns exceptions from the JSON
// library or from allocation into the same kind of error.
common::Result<Tokenizer, std::string> Tokenizer::from_json(std::string_view json_text,
                                                             std::size_t max_length) {
  try {
    auto r = parse(json_text, max_length);
    if (!r) return common::Err("tokenizer.json: " + r.error());
    return r;
  } catch (const std::exception& e) {
    return common::Err(std::string("tokenizer.json: ") + e.what());
  }
}

common::Result<Tokenizer, std::string> Tokenizer::from_file(const std::filesystem::path& path,
                                                             std::size_t max_length) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Err(fmt::format("cannot read {}", path.string()));
  // Reads the whole file into memory. An empty file gives an empty string, which parse() then
  // rejects as invalid JSON.
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return common::Err(fmt::format("cannot read {}", path.string()));
  return from_json(ss.str(), max_length);
}

common::Result<Tokenizer, std::string> Tokenizer::parse(std::string_view json_text, std::size_t max_length) {
  using common::Err;
  Json root = Json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (root.is_discarded()) return Err(std::string("not valid JSON"));
  if (!root.is_object()) return Err(std::string("not a JSON object"));

  Tokenizer tok;
  // Two is the smallest limit accepted; whether the special tokens leave room within it is tested
  // at the end, once their number is known.
  if (max_length < 2) return Err(std::string("maximum length below 2"));
  tok.max_length_ = max_length;

  // Model: WordPiece with its vocabulary.
  const Json* model = member(root, "model");
  if (!model || !model->is_object()) return Err(std::string("no \"model\" object"));
  const Json* type = member(*model, "type");
  if (!type || !type->is_string() || type->get<std::string>() != "WordPiece")
    return Err(std::string("the model is not WordPiece"));
  const Json* vocab = member(*model, "vocab");
  if (!vocab || !vocab->is_object() || vocab->empty()) return Err(std::string("no vocabulary"));
  tok.vocab_.reserve(vocab->size());
  for (auto it = vocab->begin(); it != vocab->end(); ++it) {
    TRY_ASSIGN(std::int32_t id, get_id(it.value()));
    auto index = static_cast<std::size_t>(id);
    // Ids may come in any order and leave gaps. Entries with ids 0 and 3 make a table of four
    // slots, of which 1 and 2 stay empty.
    if (tok.id_to_token_.size() <= index) tok.id_to_token_.resize(index + 1);
    // An occupied slot means another token already has this id. Both directions must agree: vocab_
    // serves encoding and id_to_token_ serves token_of().
    if (!tok.id_to_token_[index].empty() || !tok.vocab_.emplace(it.key(), id).second)
      return Err(fmt::format("token id {} is given twice", id));
    tok.id_to_token_[index] = it.key();
  }
  const Json* unk = member(*model, "unk_token");
  if (!unk || !unk->is_string()) return Err(std::string("no unknown-token entry"));
  // word_piece() falls back on this id for words it cannot split, so a tokenizer without it is
  // refused here.
  auto unk_it = tok.vocab_.find(unk->get<std::string>());
  if (unk_it == tok.vocab_.end()) return Err(std::string("the unknown token is not in the vocabulary"));
  tok.unk_id_ = unk_it->second;
  // This setting and the next are optional; when absent or null, the value that `tok` was
  // constructed with stays.
  if (const Json* prefix = member(*model, "continuing_subword_prefix"); prefix && !prefix->is_null()) {
    if (!prefix->is_string()) return Err(std::string("the continuation prefix is not a string"));
    tok.continuing_prefix_ = prefix->get<std::string>();
  }
  if (const Json* max_chars = member(*model, "max_input_chars_per_word"); max_chars && !max_chars->is_null()) {
    if (!max_chars->is_number_unsigned()) return Err(std::string("bad max_input_chars_per_word"));
    tok.max_input_chars_per_word_ = max_chars->get<std::size_t>();
  }

  // Normaliser: the BERT one, or none.
  const Json* normalizer = member(root, "normalizer");
  // With the four switches off, normalize() returns its input unchanged.
  if (!normalizer || normalizer->is_null()) {
    tok.clean_text_ = tok.handle_chinese_chars_ = tok.strip_accents_ = tok.lowercase_ = false;
  } else {
    const Json* ntype = member(*normalizer, "type");
    if (!ntype || !ntype->is_string() || ntype->get<std::string>() != "BertNormalizer")
      return Err(std::string("unsupported normalizer"));
    TRY_ASSIGN(tok.clean_text_, get_bool(*normalizer, "clean_text", true));
    TRY_ASSIGN(tok.handle_chinese_chars_, get_bool(*normalizer, "handle_chinese_chars", true));
    // Must be read before strip_accents, which uses this value as its fallback.
    TRY_ASSIGN(tok.lowercase_, get_bool(*normalizer, "lowercase", true));
    // Accents are stripped whenever lower-casing is on, unless said otherwise.
    TRY_ASSIGN(tok.strip_accents_, get_bool(*normalizer, "strip_accents", tok.lowercase_));
  }

  // split_words() has the BERT splitting rules built in, so another pre-tokenizer would give word
  // boundaries this code does not reproduce.
  const Json* pre = member(root, "pre_tokenizer");
  const Json* pre_type = pre ? member(*pre, "type") : nullptr;
  if (!pre_type || !pre_type->is_string() || pre_type->get<std::string>() != "BertPreTokenizer")
    return Err(std::string("unsupported pre_tokenizer"));

  // Added vocabulary.
  if (const Json* added = member(root, "added_tokens"); added && !added->is_null()) {
    if (!added->is_array()) return Err(std::string("\"added_tokens\" is not a list"));
    for (const auto& entry : *added) {
      const Json* content = member(entry, "content");
      const Json* id_value = member(entry, "id");
      if (!content || !content->is_string() || content->get<std::string>().empty() || !id_value)
        return Err(std::string("an added token lacks its content or id"));
      TRY_ASSIGN(std::int32_t id, get_id(*id_value));
      TRY_ASSIGN(bool single_word, get_bool(entry, "single_word", false));
      if (single_word) return Err(std::string("single-word added tokens are not supported"));
      AddedToken t;
      // Matching runs over code points, not bytes, so the content is decoded once here.
      t.content = common::decode_utf8(content->get<std::string>());
      t.id = id;
      TRY_ASSIGN(t.normalized, get_bool(entry, "normalized", false));
      TRY_ASSIGN(t.lstrip, get_bool(entry, "lstrip", false));
      TRY_ASSIGN(t.rstrip, get_bool(entry, "rstrip", false));
      auto index = static_cast<std::size_t>(id);
      if (tok.id_to_token_.size() <= index) tok.id_to_token_.resize(index + 1);
      // Fills only an empty slot: an added token whose id is already in the vocabulary keeps the
      // vocabulary's spelling. vocab_ is not extended, so tokens that exist only in this list are
      // found by find_added() and not by word_piece().
      if (tok.id_to_token_[index].empty()) tok.id_to_token_[index] = content->get<std::string>();
      (t.normalized ? tok.added_normalized_ : tok.added_raw_).push_back(std::move(t));
    }
    // These tokens are compared with normalised text, so their contents need the same treatment:
    // with lower-casing on, "ABC" has to become "abc" to match. This relies on the normaliser
    // switches having been set above.
    for (auto& t : tok.added_normalized_) t.content = tok.normalize(t.content);
    // A content made up only of characters that normalisation drops is now empty and could match
    // nothing.
    std::erase_if(tok.added_normalized_, [](const AddedToken& t) { return t.content.empty(); });
  }

  // Post-processor: the special tokens around a single sequence.
  const Json* post = member(root, "post_processor");
  if (post && !post->is_null()) {
    const Json* ptype = member(*post, "type");
    std::string kind = ptype && ptype->is_string() ? ptype->get<std::string>() : "";
    if (kind == "TemplateProcessing") {
      const Json* single = member(*post, "single");
      const Json* specials = member(*post, "special_tokens");
      if (!single || !single->is_array()) return Err(std::string("template without \"single\""));
      bool seen_sequence = false;
      // Special tokens before the sequence item go to the prefix and those after it to the suffix.
      // A special token with id 101, the sequence, then one with id 102 gives prefix {101} and
      // suffix {102}.
      for (const auto& item : *single) {
        if (member(item, "Sequence")) {
          if (seen_sequence) return Err(std::string("template with two sequences"));
          seen_sequence = true;
          continue;
        }
        const Json* special = member(item, "SpecialToken");
        const Json* name = special ? member(*special, "id") : nullptr;
        if (!name || !name->is_string()) return Err(std::string("bad template item"));
        // The template item carries only a name; its ids are in the separate "special_tokens"
        // table, and one name may stand for several ids.
        const Json* def = specials ? member(*specials, name->get<std::string>().c_str()) : nullptr;
        const Json* ids = def ? member(*def, "ids") : nullptr;
        if (!ids || !ids->is_array() || ids->empty())
          return Err(fmt::format("special token {} is not defined", name->get<std::string>()));
        for (const auto& v : *ids) {
          TRY_ASSIGN(std::int32_t id, get_id(v));
          (seen_sequence ? tok.suffix_ids_ : tok.prefix_ids_).push_back(id);
        }
      }
      if (!seen_sequence) return Err(std::string("template without the sequence"));
    } else if (kind == "BertProcessing") {
      const Json* cls = member(*post, "cls");
      const Json* sep = member(*post, "sep");
      if (!cls || !sep || !cls->is_array() || !sep->is_array() || cls->size() != 2 || sep->size() != 2)
        return Err(std::string("bad BertProcessing"));
      // Each of the two entries is a pair with the id in second place.
      TRY_ASSIGN(std::int32_t cls_id, get_id((*cls)[1]));
      TRY_ASSIGN(std::int32_t sep_id, get_id((*sep)[1]));
      tok.prefix_ids_ = {cls_id};
      tok.suffix_ids_ = {sep_id};
    } else {
      return Err(std::string("unsupported post_processor"));
    }
  }
  // Leaves at least one place for content and keeps the subtraction in encode() from wrapping
  // around.
  if (tok.prefix_ids_.size() + tok.suffix_ids_.size() >= max_length)
    return Err(std::string("the special tokens fill the maximum length"));
  // Special tokens may have ids beyond the vocabulary. Growing the table gives each id that
  // encode() can emit a slot; the new slots are empty, so token_of() returns an empty string for
  // them.
  for (auto id : tok.prefix_ids_)
    if (static_cast<std::size_t>(id) >= tok.id_to_token_.size()) tok.id_to_token_.resize(static_cast<std::size_t>(id) + 1);
  for (auto id : tok.suffix_ids_)
    if (static_cast<std::size_t>(id) >= tok.id_to_token_.size()) tok.id_to_token_.resize(static_cast<std::size_t>(id) + 1);
  return tok;
}

const std::string& Tokenizer::token_of(std::int32_t id) const {
  // Static because the function returns a reference, which must stay valid after the call.
  static const std::string none;
  if (id < 0 || static_cast<std::size_t>(id) >= id_to_token_.size()) return none;
  return id_to_token_[static_cast<std::size_t>(id)];
}

// The steps run in a fixed order: cleaning, spacing of ideographs, accent removal, lower-casing.
// parse() also uses this for the contents of added tokens.
std::u32string Tokenizer::normalize(const std::u32string& text) const {
  std::u32string s;
  s.reserve(text.size());
  for (char32_t cp : text) {
    if (clean_text_) {
      // Dropping comes before the white space test, so a character in both classes, such as
      // U+0085, disappears instead of becoming a space.
      if (cp == 0 || cp == 0xFFFD || is_bert_control(cp)) continue;
      if (is_bert_whitespace(cp)) cp = ' ';
    }
    // The spaces make split_words() treat each ideograph as a word of its own. Two in a row get
    // two spaces between them, which does no harm because empty words are ignored.
    if (handle_chinese_chars_ && is_cjk_ideograph(cp)) {
      s.push_back(' ');
      s.push_back(cp);
      s.push_back(' ');
    } else {
      s.push_back(cp);
    }
  }
  if (strip_accents_) {
    // Decomposing first separates the marks from their letters: U+00E9 becomes 'e' and U+0301, and
    // only the 'e' survives. The text is not composed again afterwards, so Hangul syllables, for
    // example, stay split into their jamo.
    s = nfd(s);
    std::erase_if(s, [](char32_t cp) { return category(cp) == UTF8PROC_CATEGORY_MN; });
  }
  if (lowercase_) {
    std::u32string lower;
    lower.reserve(s.size());
    for (char32_t cp : s) {
      // Matters only when accents are kept; otherwise the step above has already reduced this
      // character to a plain 'I'.
      if (cp == 0x0130) {  // the one code point whose lower case is two
        lower.push_back('i');
        lower.push_back(0x0307);
      } else {
        lower.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))));
      }
    }
    s = std::move(lower);
  }
  return s;
}

// Greedy longest match from the left. With "play" and "##ing" in the vocabulary, no longer prefix
// of the word there, and "##" as the continuation prefix, "playing" shrinks from 7 characters to
// "play", then the search restarts at 4 and finds "##ing". Pieces are appended to `out`, which may
// already hold earlier words.
void Tokenizer::word_piece(const char32_t* begin, const char32_t* end, std::vector<std::int32_t>& out) const {
  auto chars = static_cast<std::size_t>(end - begin);
  if (chars == 0) return;
  // The limit counts code points, not bytes, and a word of exactly that length is still split. It
  // also bounds the search below, which may try many substrings of a word.
  if (chars > max_input_chars_per_word_) {
    out.push_back(unk_id_);
    return;
  }
  // UTF-8 of the word with the byte offset of every character boundary.
  std::string word = common::encode_utf8(std::u32string_view(begin, chars));
  std::vector<std::size_t> bounds;
  bounds.reserve(chars + 1);
  for (std::size_t i = 0; i < word.size(); ++i)
    if ((static_cast<unsigned char>(word[i]) & 0xC0) != 0x80) bounds.push_back(i);
  bounds.push_back(word.size());

  // Marks where this word's pieces begin, so that a failure removes those and leaves the ids of
  // earlier words alone.
  std::size_t first = out.size();
  std::string candidate;
  std::size_t start = 0;
  while (start < chars) {
    std::size_t stop = chars;
    bool found = false;
    while (stop > start) {
      candidate.clear();
      // Only pieces after the first carry the prefix, so the same letters can have different ids
      // at the start of a word and inside it.
      if (start > 0) candidate = continuing_prefix_;
      candidate.append(word, bounds[start], bounds[stop] - bounds[start]);
      auto it = vocab_.find(candidate);
      if (it != vocab_.end()) {
        out.push_back(it->second);
        found = true;
        break;
      }
      --stop;
    }
    if (!found) {
      // One piece that matches nothing makes the whole word unknown.
      out.resize(first);
      out.push_back(unk_id_);
      return;
    }
    start = stop;
  }
}

// White space ends a word and is dropped; a punctuation character ends a word and is also a word
// itself. "a, b" gives "a", "," and "b". The empty stretch between the comma and the space goes to
// word_piece() as well, which ignores it.
void Tokenizer::split_words(const std::u32string& text, std::size_t begin, std::size_t end,
                            std::vector<std::int32_t>& out) const {
  std::size_t word_start = begin;
  for (std::size_t i = begin; i < end; ++i) {
    char32_t cp = text[i];
    if (common::is_white_space(cp)) {
      word_piece(text.data() + word_start, text.data() + i, out);
      word_start = i + 1;
    } else if (is_bert_punctuation(cp)) {
      word_piece(text.data() + word_start, text.data() + i, out);
      word_piece(text.data() + i, text.data() + i + 1, out);
      word_start = i + 1;
    }
  }
  // The last word has no separator after it and would be lost without this call.
  word_piece(text.data() + word_start, text.data() + end, out);
}

// Expects text that has been through normalize(). The stretches between matches are split into
// words separately, so a word never runs across an added token.
void Tokenizer::encode_normalized(const std::u32string& text, std::vector<std::int32_t>& out) const {
  std::size_t pos = 0;
  for (const auto& m : find_added(text, added_normalized_)) {
    split_words(text, pos, m.begin, out);
    out.push_back(m.id);
    pos = m.end;
  }
  split_words(text, pos, text.size(), out);
}

std::vector<std::int32_t> Tokenizer::encode(std::string_view text) const {
  std::u32string raw = common::decode_utf8(text);
  std::vector<std::int32_t> content;
  std::size_t pos = 0;
  // Raw tokens are matched before normalisation, because lower-casing or accent removal could
  // change their spelling in the text. Each stretch between them is then normalised on its own.
  for (const auto& m : find_added(raw, added_raw_)) {
    encode_normalized(normalize(raw.substr(pos, m.begin - pos)), content);
    content.push_back(m.id);
    pos = m.end;
  }
  // The rest after the last match, or the whole text when there was none. Empty text adds nothing,
  // so the result is then just the special tokens.
  encode_normalized(normalize(raw.substr(pos)), content);

  // Only content is cut, from its end, so the closing special tokens survive. With a maximum of 8
  // and one special token on each side, room is 6: ten content ids keep their first six and the
  // result has 8.
  std::size_t room = max_length_ - prefix_ids_.size() - suffix_ids_.size();
  if (content.size() > room) content.resize(room);
  std::vector<std::int32_t> ids;
  ids.reserve(prefix_ids_.size() + content.size() + suffix_ids_.size());
  ids.insert(ids.end(), prefix_ids_.begin(), prefix_ids_.end());
  ids.insert(ids.end(), content.begin(), content.end());
  ids.insert(ids.end(), suffix_ids_.begin(), suffix_ids_.end());
  return ids;
}

// Gives one string per id, in the same order as encode(); an id without a known spelling shows up
// as an empty string.
std::vector<std::string> Tokenizer::encode_to_strings(std::string_view text) const {
  std::vector<std::string> out;
  for (auto id : encode(text)) out.push_back(token_of(id));
  return out;
}

}  // namespace embeddings
