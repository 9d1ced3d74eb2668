// The WordPiece tokenizer of a BERT-family sentence encoder, read from the
// model's "tokenizer.json": added (special) tokens matched in the raw text,
// the BERT normaliser (control characters removed, white space unified, CJK
// ideographs spaced out, accents stripped, lower-casing), splitting on white
// space and punctuation, greedy longest-match WordPiece with "##"
// continuations and the [CLS] ... [SEP] template, truncated to the maximum
// length. Unicode properties come from utf8proc.
#pragma once

#include "common/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace embeddings {

class Tokenizer {
 public:
  // A token of the added vocabulary, found as a literal before WordPiece
  // runs: in the raw text, or in the normalised text when `normalized`.
  struct AddedToken {
    std::u32string content;
    std::int32_t id;
    bool normalized;
    bool lstrip;  // swallows white space before it
    bool rstrip;  // swallows white space after it
  };

  // Parses the JSON text of a tokenizer.json. Anything this tokenizer cannot
  // reproduce faithfully (another model type, normaliser or pre-tokeniser)
  // is refused rather than approximated.
  static common::Result<Tokenizer, std::string> from_json(std::string_view json_text,
                                                           std::size_t max_length);
  static common::Result<Tokenizer, std::string> from_file(const std::filesystem::path& path,
                                                           std::size_t max_length);

  // Token ids of `text`, framed by the template's special tokens and cut so
  // the whole sequence has at most max_length() ids. Invalid UTF-8 is read
  // as U+FFFD. Never empty when the template has special tokens.
  std::vector<std::int32_t> encode(std::string_view text) const;

  // The vocabulary entries a text becomes, as strings (for diagnostics and tests).
  std::vector<std::string> encode_to_strings(std::string_view text) const;

  std::size_t max_length() const { return max_length_; }
  // One more than the highest id the tokenizer can produce.
  std::size_t id_limit() const { return id_to_token_.size(); }
  const std::string& token_of(std::int32_t id) const;

 private:
  Tokenizer() = default;
  static common::Result<Tokenizer, std::string> parse(std::string_view json_text, std::size_t max_length);
  void encode_normalized(const std::u32string& text, std::vector<std::int32_t>& out) const;
  void split_words(const std::u32string& text, std::size_t begin, std::size_t end,
                   std::vector<std::int32_t>& out) const;
  void word_piece(const char32_t* begin, const char32_t* end, std::vector<std::int32_t>& out) const;
  std::u32string normalize(const std::u32string& text) const;

  std::unordered_map<std::string, std::int32_t> vocab_;
  std::vector<std::string> id_to_token_;
  std::vector<AddedToken> added_raw_;
  std::vector<AddedToken> added_normalized_;  // contents already normalised
  std::string continuing_prefix_ = "##";
  std::int32_t unk_id_ = 0;
  std::size_t max_input_chars_per_word_ = 100;
  bool clean_text_ = true;
  bool handle_chinese_chars_ = true;
  bool strip_accents_ = true;
  bool lowercase_ = true;
  std::vector<std::int32_t> prefix_ids_;  // e.g. [CLS]
  std::vector<std::int32_t> suffix_ids_;  // e.g. [SEP]
  std::size_t max_length_ = 512;
};

}  // namespace embeddings
