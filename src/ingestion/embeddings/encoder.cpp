#include "ingestion/embeddings/encoder.hpp"

#include "ingestion/embeddings/kernels.hpp"
#include "ingestion/embeddings/safetensors.hpp"

#include <cblas.h>
#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <fstream>
#include <mutex>
#include <sstream>

namespace embeddings {
namespace {

using common::Err;

// Sequences are encoded in groups of at most this many tokens, which bounds
// the working memory of a call (about 40 MB for the 384-wide model).
constexpr std::size_t kGroupTokens = 4096;

common::Result<std::size_t, std::string> size_field(const nlohmann::json& cfg, const char* key,
                                                    std::size_t max, std::optional<std::size_t> fallback = {}) {
  auto it = cfg.find(key);
  if (it == cfg.end() || it->is_null()) {
    if (fallback) return *fallback;
    return Err(fmt::format("config.json lacks \"{}\"", key));
  }
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() == 0 || it->get<std::uint64_t>() > max)
    return Err(fmt::format("config.json: \"{}\" is not a whole number from 1 to {}", key, max));
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// C[M,N] = A[M,K] * B[N,K]^T, the product with a weight matrix stored as
// PyTorch keeps linear layers (output rows of input width).
void matmul_weights(const float* a, std::size_t m, std::size_t k, const float* w, std::size_t n, float* c) {
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<blasint>(m), static_cast<blasint>(n),
              static_cast<blasint>(k), 1.0f, a, static_cast<blasint>(k), w, static_cast<blasint>(k), 0.0f, c,
              static_cast<blasint>(n));
}

// Each matrix product runs on its caller's thread. Parallelism comes from the
// callers (the ingestion threads and searches embed at the same time); letting
// OpenBLAS start its own pool on top would oversubscribe the cores, and its
// spinning workers make every caller slower on a busy machine.
void use_caller_threads_for_blas() {
  static std::once_flag once;
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

}  // namespace

common::Result<EncoderConfig, std::string> EncoderConfig::from_json(std::string_view json_text) {
  auto cfg = nlohmann::json::parse(json_text.begin(), json_text.end(), nullptr, false);
  if (cfg.is_discarded() || !cfg.is_object()) return Err(std::string("config.json is not a JSON object"));
  EncoderConfig c;
  TRY_ASSIGN(c.vocab_size, size_field(cfg, "vocab_size", 1'000'000));
  TRY_ASSIGN(c.hidden, size_field(cfg, "hidden_size", 8192));
  TRY_ASSIGN(c.layers, size_field(cfg, "num_hidden_layers", 128));
  TRY_ASSIGN(c.heads, size_field(cfg, "num_attention_heads", 256));
  TRY_ASSIGN(c.intermediate, size_field(cfg, "intermediate_size", 65536));
  TRY_ASSIGN(c.max_positions, size_field(cfg, "max_position_embeddings", 65536));
  TRY_ASSIGN(c.type_vocab, size_field(cfg, "type_vocab_size", 1024, std::size_t{2}));
  if (c.hidden % c.heads != 0)
    return Err(fmt::format("config.json: hidden size {} is not a multiple of {} heads", c.hidden, c.heads));
  if (auto it = cfg.find("layer_norm_eps"); it != cfg.end() && !it->is_null()) {
    if (!it->is_number() || !(it->get<double>() > 0.0) || !std::isfinite(it->get<double>()))
      return Err(std::string("config.json: bad \"layer_norm_eps\""));
    c.layer_norm_eps = static_cast<float>(it->get<double>());
  }
  if (auto it = cfg.find("hidden_act"); it != cfg.end() && !(it->is_string() && it->get<std::string>() == "gelu"))
    return Err(std::string("config.json: only the \"gelu\" activation is supported"));
  if (auto it = cfg.find("position_embedding_type");
      it != cfg.end() && !(it->is_string() && it->get<std::string>() == "absolute"))
    return Err(std::string("config.json: only absolute position embeddings are supported"));
  return c;
}

common::Result<EncoderConfig, std::string> EncoderConfig::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Err(fmt::format("cannot read {}", path.string()));
  std::ostringstream ss;
  ss << in.rdbuf();
  return from_json(ss.str());
}

common::Result<Encoder, std::string> Encoder::load(const EncoderConfig& config,
                                                   const std::filesystem::path& weights) {
  use_caller_threads_for_blas();
  TRY_ASSIGN(auto file, SafetensorsFile::open(weights));
  // Checkpoints saved from the pre-training wrapper carry a "bert." prefix.
  std::string prefix = file.find("embeddings.word_embeddings.weight") ? "" : "bert.";
  const auto H = static_cast<std::int64_t>(config.hidden);
  const auto I = static_cast<std::int64_t>(config.intermediate);
  auto read = [&](const std::string& name, std::vector<std::int64_t> shape) {
    return file.read_f32(prefix + name, shape);
  };

  Encoder enc;
  enc.config_ = config;
  TRY_ASSIGN(enc.word_, read("embeddings.word_embeddings.weight", {static_cast<std::int64_t>(config.vocab_size), H}));
  TRY_ASSIGN(enc.position_,
             read("embeddings.position_embeddings.weight", {static_cast<std::int64_t>(config.max_positions), H}));
  TRY_ASSIGN(enc.token_type_,
             read("embeddings.token_type_embeddings.weight", {static_cast<std::int64_t>(config.type_vocab), H}));
  TRY_ASSIGN(enc.emb_ln_g_, read("embeddings.LayerNorm.weight", {H}));
  TRY_ASSIGN(enc.emb_ln_b_, read("embeddings.LayerNorm.bias", {H}));
  for (std::size_t l = 0; l < config.layers; ++l) {
    const std::string p = fmt::format("encoder.layer.{}.", l);
    Layer layer;
    layer.qkv_w.reserve(static_cast<std::size_t>(3 * H * H));
    layer.qkv_b.reserve(static_cast<std::size_t>(3 * H));
    for (const char* part : {"query", "key", "value"}) {
      TRY_ASSIGN(auto w, read(p + "attention.self." + part + ".weight", {H, H}));
      TRY_ASSIGN(auto b, read(p + "attention.self." + part + ".bias", {H}));
      layer.qkv_w.insert(layer.qkv_w.end(), w.begin(), w.end());
      layer.qkv_b.insert(layer.qkv_b.end(), b.begin(), b.end());
    }
    TRY_ASSIGN(layer.out_w, read(p + "attention.output.dense.weight", {H, H}));
    TRY_ASSIGN(layer.out_b, read(p + "attention.output.dense.bias", {H}));
    TRY_ASSIGN(layer.ln1_g, read(p + "attention.output.LayerNorm.weight", {H}));
    TRY_ASSIGN(layer.ln1_b, read(p + "attention.output.LayerNorm.bias", {H}));
    TRY_ASSIGN(layer.up_w, read(p + "intermediate.dense.weight", {I, H}));
    TRY_ASSIGN(layer.up_b, read(p + "intermediate.dense.bias", {I}));
    TRY_ASSIGN(layer.down_w, read(p + "output.dense.weight", {H, I}));
    TRY_ASSIGN(layer.down_b, read(p + "output.dense.bias", {H}));
    TRY_ASSIGN(layer.ln2_g, read(p + "output.LayerNorm.weight", {H}));
    TRY_ASSIGN(layer.ln2_b, read(p + "output.LayerNorm.bias", {H}));
    enc.layers_.push_back(std::move(layer));
  }
  return enc;
}

std::vector<std::vector<float>> Encoder::encode(const std::vector<std::vector<std::int32_t>>& sequences) const {
  std::vector<std::vector<float>> out(sequences.size());
  std::size_t first = 0;
  while (first < sequences.size()) {
    std::size_t last = first, tokens = 0;
    while (last < sequences.size() && (last == first || tokens + sequences[last].size() <= kGroupTokens))
      tokens += sequences[last++].size();
    encode_group(sequences, first, last, out);
    first = last;
  }
  return out;
}

void Encoder::encode_group(const std::vector<std::vector<std::int32_t>>& sequences, std::size_t first,
                           std::size_t last, std::vector<std::vector<float>>& out) const {
  const std::size_t H = config_.hidden, I = config_.intermediate, heads = config_.heads;
  const std::size_t dh = H / heads, H3 = 3 * H;
  std::vector<std::size_t> start;  // first row of each sequence
  std::size_t T = 0, longest = 0;
  for (std::size_t s = first; s < last; ++s) {
    if (sequences[s].size() > config_.max_positions)
      throw std::out_of_range("a token sequence is longer than the model's positions");
    for (auto id : sequences[s])
      if (id < 0 || static_cast<std::size_t>(id) >= config_.vocab_size)
        throw std::out_of_range("a token id is outside the model's vocabulary");
    start.push_back(T);
    T += sequences[s].size();
    longest = std::max(longest, sequences[s].size());
  }
  if (T == 0) {
    for (std::size_t s = first; s < last; ++s) out[s].assign(H, 0.0f);
    return;
  }

  std::vector<float> x(T * H), qkv(T * H3), ctx(T * H), tmp(T * H), up(T * I), scores(longest * longest);

  // Embeddings: word + position + token type 0, then layer norm.
  for (std::size_t s = first; s < last; ++s) {
    const auto& ids = sequences[s];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      float* row = x.data() + (start[s - first] + i) * H;
      const float* w = word_.data() + static_cast<std::size_t>(ids[i]) * H;
      const float* p = position_.data() + i * H;
      const float* t = token_type_.data();
      for (std::size_t c = 0; c < H; ++c) row[c] = w[c] + p[c] + t[c];
    }
  }
  kernels::add_layer_norm_rows(x.data(), nullptr, T, H, emb_ln_g_.data(), emb_ln_b_.data(), config_.layer_norm_eps);

  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  for (const Layer& layer : layers_) {
    matmul_weights(x.data(), T, H, layer.qkv_w.data(), H3, qkv.data());
    kernels::add_bias_rows(qkv.data(), T, H3, layer.qkv_b.data());

    // Self-attention within each sequence, one head at a time.
    for (std::size_t s = first; s < last; ++s) {
      const auto L = sequences[s].size();
      if (L == 0) continue;
      const auto BL = static_cast<blasint>(L);
      const float* base = qkv.data() + start[s - first] * H3;
      for (std::size_t h = 0; h < heads; ++h) {
        const float* q = base + h * dh;
        const float* k = base + H + h * dh;
        const float* v = base + 2 * H + h * dh;
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, BL, BL, static_cast<blasint>(dh), scale, q,
                    static_cast<blasint>(H3), k, static_cast<blasint>(H3), 0.0f, scores.data(), BL);
        kernels::softmax_rows(scores.data(), L, L, L);
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, BL, static_cast<blasint>(dh), BL, 1.0f,
                    scores.data(), BL, v, static_cast<blasint>(H3), 0.0f,
                    ctx.data() + start[s - first] * H + h * dh, static_cast<blasint>(H));
      }
    }

    matmul_weights(ctx.data(), T, H, layer.out_w.data(), H, tmp.data());
    kernels::add_bias_rows(tmp.data(), T, H, layer.out_b.data());
    kernels::add_layer_norm_rows(x.data(), tmp.data(), T, H, layer.ln1_g.data(), layer.ln1_b.data(),
                                 config_.layer_norm_eps);

    matmul_weights(x.data(), T, H, layer.up_w.data(), I, up.data());
    kernels::add_bias_rows(up.data(), T, I, layer.up_b.data());
    kernels::gelu_rows(up.data(), T * I);
    matmul_weights(up.data(), T, I, layer.down_w.data(), H, tmp.data());
    kernels::add_bias_rows(tmp.data(), T, H, layer.down_b.data());
    kernels::add_layer_norm_rows(x.data(), tmp.data(), T, H, layer.ln2_g.data(), layer.ln2_b.data(),
                                 config_.layer_norm_eps);
  }

  // Mean over the tokens of each sequence (all of them are real tokens).
  for (std::size_t s = first; s < last; ++s) {
    const auto L = sequences[s].size();
    std::vector<float> pooled(H, 0.0f);
    for (std::size_t i = 0; i < L; ++i) {
      const float* row = x.data() + (start[s - first] + i) * H;
      for (std::size_t c = 0; c < H; ++c) pooled[c] += row[c];
    }
    if (L > 0) {
      const float inv = 1.0f / static_cast<float>(L);
      for (float& v : pooled) v *= inv;
    }
    out[s] = std::move(pooled);
  }
}

}  // namespace embeddings
