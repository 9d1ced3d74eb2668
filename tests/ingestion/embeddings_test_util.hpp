// Helpers of the embedding tests (and the embedding benchmark): a random
// model of the encoder's architecture written as config.json, tokenizer.json
// and model.safetensors, and running a child process with its output caught.
#pragma once

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Writes a small random BERT-style model to disk and runs programs with their output collected.
// write_model ties the model half together: it works out the vocabulary size once and hands it to
// both config_json and random_tensors, so that the declared sizes and the tensor shapes agree,
// then has safetensors_bytes lay the tensors out as one file. Tests that damage a model call these
// steps directly and overwrite a single file. run_process stands apart from the model code and
// starts from the environment declared here.
extern char** environ;

namespace embeddings_test {

namespace fs = std::filesystem;

// hidden must be a multiple of heads, as attention splits the width evenly: 32 / 4 gives 8 per
// head. The same shape, seed and vocabulary size give the same tensors.
struct ModelShape {
  std::size_t layers = 2;
  std::size_t hidden = 32;
  std::size_t heads = 4;
  std::size_t intermediate = 64;
  std::size_t max_positions = 512;
  std::size_t extra_vocab = 0;  // model vocabulary beyond the tokenizer's entries
  float weight_std = 0.2f;
  std::uint32_t seed = 7;
};

// The shapes of the real sentence encoder (6 layers, width 384, 12 heads),
// for benchmarks that must cost what the real model costs.
inline ModelShape real_model_shape() {
  ModelShape shape;
  shape.layers = 6;
  shape.hidden = 384;
  shape.heads = 12;
  shape.intermediate = 1536;
  shape.max_positions = 512;
  // Wider layers sum more inputs, so the spread is smaller than the default: 0.05 * sqrt(384) is
  // about 0.98, close to the small model's 0.2 * sqrt(32), about 1.13.
  shape.weight_std = 0.05f;
  return shape;
}

// The vocabulary of the small test tokenizer: the usual special tokens, then
// characters, continuation pieces and a few whole words.
inline std::vector<std::string> small_vocab() {
  // A token's id is its position, so these five must stay first and in this order: config_json
  // names 0 as padding, and the tokenizer tests use 2 and 3 for [CLS] and [SEP].
  std::vector<std::string> v = {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"};
  for (char c = 33; c < 127; ++c)
    if (!std::isalnum(static_cast<unsigned char>(c))) v.emplace_back(1, c);
  for (char c = '0'; c <= '9'; ++c) v.emplace_back(1, c);
  for (char c = 'a'; c <= 'z'; ++c) v.emplace_back(1, c);
  for (char c = 'a'; c <= 'z'; ++c) v.push_back(std::string("##") + c);
  for (char c = '0'; c <= '9'; ++c) v.push_back(std::string("##") + c);
  for (const char* w : {"hello", "world", "the", "quick", "brown", "fox", "un", "##aff", "##able", "play", "##ing",
                        "##ed", "cafe", "naive", "resume", "stra", "##ß", "##e", "istanbul", "text", "inside",
                        "中", "文", "日", "本", "語", "の", "##テ", "##キ", "##ス", "##ト", "テ", "¿", "¡", "«", "»",
                        "—", "…", "σ", "##σ", "ς", "über", "##ber", "ß"})
    v.emplace_back(w);
  return v;
}

// The small vocabulary with the given words (and, when asked, their
// continuation pieces), filled up with placeholders to the real model's
// 30,522 entries.
template <class Words>
std::vector<std::string> real_size_vocab(const Words& words, bool with_pieces) {
  auto vocab = small_vocab();
  for (const char* w : words) vocab.emplace_back(w);
  if (with_pieces)
    for (const char* w : words) vocab.push_back(std::string("##") + w);
  for (std::size_t i = 0; vocab.size() < 30522; ++i) vocab.push_back("[unused" + std::to_string(i) + "]");
  return vocab;
}

inline nlohmann::json tokenizer_json(const std::vector<std::string>& vocab) {
  nlohmann::json vocab_obj = nlohmann::json::object();
  // A token listed twice keeps its last position: ##e occurs among the letters and again among the
  // words of small_vocab, so its earlier id belongs to no token. id_of below returns the first
  // position instead, which is the same for the special tokens, as small_vocab lists them once.
  for (std::size_t i = 0; i < vocab.size(); ++i) vocab_obj[vocab[i]] = i;
  auto id_of = [&](const std::string& t) {
    for (std::size_t i = 0; i < vocab.size(); ++i)
      if (vocab[i] == t) return static_cast<int>(i);
    return -1;
  };
  nlohmann::json added = nlohmann::json::array();
  for (const char* special : {"[PAD]", "[UNK]", "[CLS]", "[SEP]", "[MASK]"})
    added.push_back({{"id", id_of(special)},
                     {"content", special},
                     {"single_word", false},
                     {"lstrip", false},
                     {"rstrip", false},
                     {"normalized", false},
                     {"special", true}});
  // In nlohmann braces, a list made up of pairs that start with a string becomes an object and
  // other lists become arrays. An extra or missing brace level can therefore change the JSON
  // without a compile error, and an empty array has to be spelled json::array().
  nlohmann::json j = {
      {"version", "1.0"},
      {"truncation", {{"direction", "Right"}, {"max_length", 128}, {"strategy", "LongestFirst"}, {"stride", 0}}},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer",
       {{"type", "BertNormalizer"},
        {"clean_text", true},
        {"handle_chinese_chars", true},
        {"strip_accents", nullptr},
        {"lowercase", true}}},
      {"pre_tokenizer", {{"type", "BertPreTokenizer"}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single",
         {{{"SpecialToken", {{"id", "[CLS]"}, {"type_id", 0}}}},
          {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
          {{"SpecialToken", {{"id", "[SEP]"}, {"type_id", 0}}}}}},
        {"pair", nlohmann::json::array()},
        {"special_tokens",
         {{"[CLS]", {{"id", "[CLS]"}, {"ids", {id_of("[CLS]")}}, {"tokens", {"[CLS]"}}}},
          {"[SEP]", {{"id", "[SEP]"}, {"ids", {id_of("[SEP]")}}, {"tokens", {"[SEP]"}}}}}}}},
      {"decoder", {{"type", "WordPiece"}, {"prefix", "##"}, {"cleanup", true}}},
      {"model",
       {{"type", "WordPiece"},
        {"unk_token", "[UNK]"},
        {"continuing_subword_prefix", "##"},
        {"max_input_chars_per_word", 100},
        {"vocab", vocab_obj}}}};
  return j;
}

// values holds as many floats as the product of shape, row by row. safetensors_bytes takes the
// byte count from values and does not compare the two, so code that edits one must edit the other.
struct Tensor {
  std::string name;
  std::vector<std::int64_t> shape;
  std::vector<float> values;
};

// The tensors of a random model of the encoder's architecture.
inline std::vector<Tensor> random_tensors(const ModelShape& s, std::size_t vocab_size) {
  // One generator feeds the tensors in the order of the add calls, so inserting or moving a call
  // changes the values of those after it.
  std::mt19937 rng(s.seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<Tensor> out;
  auto add = [&](std::string name, std::vector<std::int64_t> shape, float mean, float std) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    Tensor t{std::move(name), std::move(shape), std::vector<float>(n)};
    for (auto& v : t.values) v = mean + std * normal(rng);
    out.push_back(std::move(t));
  };
  const auto H = static_cast<std::int64_t>(s.hidden), I = static_cast<std::int64_t>(s.intermediate);
  add("embeddings.word_embeddings.weight", {static_cast<std::int64_t>(vocab_size), H}, 0.0f, 1.0f);
  add("embeddings.position_embeddings.weight", {static_cast<std::int64_t>(s.max_positions), H}, 0.0f, 0.5f);
  add("embeddings.token_type_embeddings.weight", {2, H}, 0.0f, 0.5f);
  add("embeddings.LayerNorm.weight", {H}, 1.0f, 0.1f);
  add("embeddings.LayerNorm.bias", {H}, 0.0f, 0.1f);
  const float w = s.weight_std;
  for (std::size_t l = 0; l < s.layers; ++l) {
    std::string p = "encoder.layer." + std::to_string(l) + ".";
    for (const char* part : {"query", "key", "value"}) {
      add(p + "attention.self." + part + ".weight", {H, H}, 0.0f, w);
      add(p + "attention.self." + part + ".bias", {H}, 0.0f, w);
    }
    add(p + "attention.output.dense.weight", {H, H}, 0.0f, w);
    add(p + "attention.output.dense.bias", {H}, 0.0f, w);
    add(p + "attention.output.LayerNorm.weight", {H}, 1.0f, 0.1f);
    add(p + "attention.output.LayerNorm.bias", {H}, 0.0f, 0.1f);
    add(p + "intermediate.dense.weight", {I, H}, 0.0f, w);
    add(p + "intermediate.dense.bias", {I}, 0.0f, w);
    add(p + "output.dense.weight", {H, I}, 0.0f, w / 1.5f);
    add(p + "output.dense.bias", {H}, 0.0f, w);
    add(p + "output.LayerNorm.weight", {H}, 1.0f, 0.1f);
    add(p + "output.LayerNorm.bias", {H}, 0.0f, 0.1f);
  }
  add("pooler.dense.weight", {H, H}, 0.0f, w);
  add("pooler.dense.bias", {H}, 0.0f, w);
  return out;
}

// The bytes of a safetensors file holding `tensors` as F32.
inline std::string safetensors_bytes(const std::vector<Tensor>& tensors) {
  nlohmann::json header = nlohmann::json::object();
  header["__metadata__"] = {{"format", "pt"}};
  std::size_t offset = 0;
  for (const auto& t : tensors) {
    std::size_t bytes = t.values.size() * 4;
    // Offsets count from the end of the header, with the end exclusive: 8 floats at the start give
    // [0, 32] and the next tensor begins at 32. The JSON object sorts its keys by name, so the
    // data below must follow the order of tensors, not that of the header.
    header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {offset, offset + bytes}}};
    offset += bytes;
  }
  // Padding with spaces, which JSON ignores, makes the data start at a multiple of 8. The length
  // below is taken after it and so includes the spaces.
  std::string text = header.dump();
  while (text.size() % 8 != 0) text.push_back(' ');
  std::string out(8, '\0');
  std::uint64_t n = text.size();
  // Lowest byte first: a header of 328 bytes is 0x148 and is written as 48 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out += text;
  for (const auto& t : tensors) {
    // The test machines are little-endian, like the file format.
    out.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * 4);
  }
  return out;
}

inline nlohmann::json config_json(const ModelShape& s, std::size_t vocab_size) {
  return {{"architectures", {"BertModel"}},
          {"attention_probs_dropout_prob", 0.1},
          {"hidden_act", "gelu"},
          {"hidden_dropout_prob", 0.1},
          {"hidden_size", s.hidden},
          {"initializer_range", 0.02},
          {"intermediate_size", s.intermediate},
          {"layer_norm_eps", 1e-12},
          {"max_position_embeddings", s.max_positions},
          {"model_type", "bert"},
          {"num_attention_heads", s.heads},
          {"num_hidden_layers", s.layers},
          {"pad_token_id", 0},
          {"position_embedding_type", "absolute"},
          {"type_vocab_size", 2},
          {"vocab_size", vocab_size}};
}

inline void write_text(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Writes the three model files into `dir` (created if needed).
inline void write_model(const fs::path& dir, const ModelShape& shape = {},
                        const std::vector<std::string>& vocab = small_vocab()) {
  fs::create_directories(dir);
  // The tokenizer gets vocab alone, while the config and the embedding table also count the extra
  // rows, which have no token text.
  std::size_t vocab_size = vocab.size() + shape.extra_vocab;
  write_text(dir / "config.json", config_json(shape, vocab_size).dump(2));
  write_text(dir / "tokenizer.json", tokenizer_json(vocab).dump());
  write_text(dir / "model.safetensors", safetensors_bytes(random_tensors(shape, vocab_size)));
}

inline double cosine(const std::vector<float>& a, const std::vector<double>& b) {
  double dot = 0, na = 0, nb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    dot += a[i] * b[i];
    na += double(a[i]) * a[i];
    nb += b[i] * b[i];
  }
  return dot / std::sqrt(na * nb);
}

// exit_code stays -1 when no child was started; a failed spawn also puts its message in err.
struct ProcessResult {
  int exit_code = -1;
  std::string out, err;
};

// Runs argv[0] with `env_changes` applied to this process's environment (a
// missing value removes the variable), and returns its exit code and output.
inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::map<std::string, std::optional<std::string>>& env_changes = {}) {
  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    std::string key = entry.substr(0, entry.find('='));
    if (!env_changes.count(key)) env_store.push_back(entry);
  }
  for (const auto& [k, v] : env_changes)
    if (v) env_store.push_back(k + "=" + *v);
  // Pointers are taken after the strings are complete: a later push_back could move them and leave
  // the pointers dangling.
  std::vector<char*> envp, args;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv;
  for (auto& a : argv_store) args.push_back(a.data());
  args.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  ProcessResult result;
  // Close-on-exec keeps the child from holding the original pipe ends. The copies that dup2 makes
  // as 1 and 2 do not carry the flag and stay open.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a write end, read would not report end of file and the loop below would
  // not finish.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    return result;
  }
  // Both pipes are drained together. Reading stdout to its end first could deadlock with a child
  // that is blocked on a full stderr pipe.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A writer that closes with nothing left to read may raise POLLHUP without POLLIN, so that
      // must lead to a read as well.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by a signal reports 128 plus the signal's number, as shells do: SIGABRT, 6,
  // gives 134.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

}  // namespace embeddings_test
