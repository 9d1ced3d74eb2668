#include "ingestion/embeddings/encoder.hpp"

#include "ingestion/embeddings/attention.hpp"
#include "ingestion/embeddings/kernels.hpp"
#include "ingestion/embeddings/safetensors.hpp"
#include "ingestion/embeddings/workers.hpp"

#include <nlohmann/json.hpp>

#include <fmt/core.h>

#include <cmath>
#include <optional>
#include <stdexcept>
#include <fstream>
#include <algorithm>
#include <utility>
#include <sstream>

namespace embeddings {
namespace {

using common::Err;

// Sequences are encoded in groups of at most this many tokens (or one longer
// sequence): enough rows for the products to reuse each weight panel many
// times, few enough that a group's activations (about 8 MB for the 384-wide
// model) stay in the caches even when every core runs a group of its own.
constexpr std::size_t kGroupTokens = 512;
// Calls of at most this many tokens run on their own core alone.
constexpr std::size_t kAloneTokens = 64;

// Rows of the element-wise steps handed out as one task.
constexpr std::size_t kRowsPerTask = 16;
// Queries of one head of one sequence handed out as one attention task (a
// typical chunk's all), which packs that head's keys and values once.
constexpr std::size_t kQueriesPerTask = 128;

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

// The scratch of one calling thread, kept from call to call; every buffer is
// written before it is read, so none is cleared.
struct CallScratch {
  gemm::FloatBuffer x, qkv, ctx, tmp, mid;
};

std::size_t ceil_div(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// Runs body(row0, rows, panel) over m rows and `panels` column panels of a
// product reading k rows of each panel, split into blocks of rows times
// column panels so that idle helpers can take a share even of one short
// text. The tasks go panel by panel through a band of rows small enough to
// stay in the second-level cache, so each panel of the weights comes from
// memory once per band (for one text, once) instead of once per block.
template <class Body>
void for_blocks(const gemm::Kernel& kernel, std::size_t m, std::size_t k, std::size_t panels, const Body& body) {
  constexpr std::size_t kBandFloats = 192 * 1024;
  const std::size_t block_rows = kernel.mr * 8;
  // A last block of fewer rows than a tile joins the one before it, where
  // its rows share the tiles evenly instead of forming a slow narrow one.
  std::size_t blocks = ceil_div(m, block_rows);
  if (blocks > 1 && m % block_rows != 0 && m % block_rows < kernel.mr) --blocks;
  const std::size_t band_blocks = std::max<std::size_t>(1, kBandFloats / k / block_rows);
  const std::size_t band_rows = band_blocks * block_rows, bands = ceil_div(m, band_rows);
  Workers::shared().run(bands * panels * band_blocks, [&](std::size_t task) {
    const std::size_t band = task / (panels * band_blocks), panel = task / band_blocks % panels;
    const std::size_t block = band * band_blocks + task % band_blocks, row0 = block * block_rows;
    if (block >= blocks) return;
    body(row0, block + 1 == blocks ? m - row0 : block_rows, panel);
  });
}

gemm::Epilogue from_row(const gemm::Epilogue& e, std::size_t row0) {
  gemm::Epilogue te = e;
  if (te.residual) te.residual += row0 * te.ld_residual;
  return te;
}

// C = epilogue(A * W^T) over all rows; a long k goes slice by slice
// (gemm::kSliceK), each a pass of its own.
void multiply_all(const gemm::Kernel& kernel, const float* a, std::size_t m, const gemm::PackedMatrix& w, float* c,
                  const gemm::Epilogue& e) {
  const std::size_t k = w.k(), n = w.n();
  for (std::size_t s = 0; s < w.slices(); ++s)
    for_blocks(kernel, m, w.slice_rows(s), w.panels(), [&](std::size_t row0, std::size_t rows, std::size_t panel) {
      gemm::multiply_slice(kernel, a + row0 * k, k, rows, w, s, panel, panel + 1, c + row0 * n, n, from_row(e, row0));
    });
}

// out = down(GELU(up(x))) + down bias + x, one slice of the intermediate
// width at a time: the up projection's columns of a slice of the down
// projection's k, then that slice's part of the down projection, while the
// slice's intermediate values (`mid`, rows x the slice's width) are still in
// the second-level cache. The whole intermediate of a text is four times as
// wide as x and would otherwise go out to memory and back in every layer.
void feed_forward(const gemm::Kernel& kernel, const float* x, std::size_t m, const gemm::PackedMatrix& up_w,
                  const float* up_b, const gemm::PackedMatrix& down_w, const float* down_b, float* mid, float* out) {
  const std::size_t H = up_w.k(), nr = kernel.nr;
  gemm::Epilogue up_e;
  up_e.bias = up_b;
  up_e.gelu = true;
  gemm::Epilogue down_e;
  down_e.bias = down_b;
  down_e.residual = x;
  down_e.ld_residual = H;
  for (std::size_t s = 0; s < down_w.slices(); ++s) {
    const std::size_t col0 = down_w.slice_start(s), width = down_w.slice_rows(s), ld = down_w.slice_rows(0);
    const std::size_t first_panel = col0 / nr, last_panel = first_panel + gemm::panels_of(width, nr);
    for (std::size_t us = 0; us < up_w.slices(); ++us)
      for_blocks(kernel, m, up_w.slice_rows(us), last_panel - first_panel,
                 [&](std::size_t row0, std::size_t rows, std::size_t panel) {
                   gemm::multiply_slice(kernel, x + row0 * H, H, rows, up_w, us, first_panel + panel,
                                        first_panel + panel + 1, mid + row0 * ld, ld, up_e, col0);
                 });
    for_blocks(kernel, m, width, down_w.panels(), [&](std::size_t row0, std::size_t rows, std::size_t panel) {
      float* c = out + row0 * H;
      gemm::multiply(kernel, mid + row0 * ld, ld, rows, down_w.slice(s), width, H, panel, panel + 1, c, H,
                     gemm::slice_epilogue(from_row(down_e, row0), down_w, s, c, H));
    });
  }
}

// x = layer_norm(x) row by row, in tasks of rows.
void layer_norm_all(float* x, std::size_t rows, std::size_t cols, const std::vector<float>& gamma,
                    const std::vector<float>& beta, float eps) {
  Workers::shared().run(ceil_div(rows, kRowsPerTask), [&](std::size_t task) {
    const std::size_t row0 = task * kRowsPerTask, count = std::min(kRowsPerTask, rows - row0);
    kernels::add_layer_norm_rows(x + row0 * cols, nullptr, count, cols, gamma.data(), beta.data(), eps);
  });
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
  enc.kernel_ = &gemm::best_kernel();
  auto pack = [&](const std::vector<float>& w, std::int64_t rows, std::int64_t cols) {
    return gemm::PackedMatrix::from_weights(*enc.kernel_, w.data(), static_cast<std::size_t>(rows),
                                            static_cast<std::size_t>(cols));
  };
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
    std::vector<float> qkv_w;
    qkv_w.reserve(static_cast<std::size_t>(3 * H * H));
    layer.qkv_b.reserve(static_cast<std::size_t>(3 * H));
    for (const char* part : {"query", "key", "value"}) {
      TRY_ASSIGN(auto w, read(p + "attention.self." + part + ".weight", {H, H}));
      TRY_ASSIGN(auto b, read(p + "attention.self." + part + ".bias", {H}));
      qkv_w.insert(qkv_w.end(), w.begin(), w.end());
      layer.qkv_b.insert(layer.qkv_b.end(), b.begin(), b.end());
    }
    layer.qkv_w = pack(qkv_w, 3 * H, H);
    TRY_ASSIGN(auto out_w, read(p + "attention.output.dense.weight", {H, H}));
    layer.out_w = pack(out_w, H, H);
    TRY_ASSIGN(layer.out_b, read(p + "attention.output.dense.bias", {H}));
    TRY_ASSIGN(layer.ln1_g, read(p + "attention.output.LayerNorm.weight", {H}));
    TRY_ASSIGN(layer.ln1_b, read(p + "attention.output.LayerNorm.bias", {H}));
    TRY_ASSIGN(auto up_w, read(p + "intermediate.dense.weight", {I, H}));
    layer.up_w = pack(up_w, I, H);
    TRY_ASSIGN(layer.up_b, read(p + "intermediate.dense.bias", {I}));
    TRY_ASSIGN(auto down_w, read(p + "output.dense.weight", {H, I}));
    layer.down_w = pack(down_w, H, I);
    TRY_ASSIGN(layer.down_b, read(p + "output.dense.bias", {H}));
    TRY_ASSIGN(layer.ln2_g, read(p + "output.LayerNorm.weight", {H}));
    TRY_ASSIGN(layer.ln2_b, read(p + "output.LayerNorm.bias", {H}));
    enc.layers_.push_back(std::move(layer));
  }
  return enc;
}

std::vector<std::vector<float>> Encoder::encode(const std::vector<std::vector<std::int32_t>>& sequences) const {
  Workers::Caller holds_a_core(Workers::shared());
  // A query of a few words finishes on one core before helpers would wake.
  std::size_t total_tokens = 0;
  for (const auto& s : sequences) total_tokens += s.size();
  std::optional<Workers::Alone> alone;
  if (total_tokens <= kAloneTokens) alone.emplace();
  std::vector<std::vector<float>> out(sequences.size());
  std::vector<std::pair<std::size_t, std::size_t>> groups;
  for (std::size_t first = 0; first < sequences.size();) {
    std::size_t last = first, tokens = 0;
    while (last < sequences.size() && (last == first || tokens + sequences[last].size() <= kGroupTokens))
      tokens += sequences[last++].size();
    groups.emplace_back(first, last);
    first = last;
  }
  // Whole groups go to idle cores first, which needs no step-by-step
  // coordination; the steps of a group are shared only among the cores
  // still idle (for one text: all of them).
  Workers::shared().run(groups.size(), [&](std::size_t g) {
    encode_group(sequences, groups[g].first, groups[g].second, out);
  });
  return out;
}

void Encoder::encode_group(const std::vector<std::vector<std::int32_t>>& sequences, std::size_t first,
                           std::size_t last, std::vector<std::vector<float>>& out) const {
  const std::size_t H = config_.hidden, heads = config_.heads;
  const std::size_t dh = H / heads, H3 = 3 * H;
  const gemm::Kernel& kernel = *kernel_;
  const float eps = config_.layer_norm_eps;
  std::size_t T = 0;
  for (std::size_t s = first; s < last; ++s) {
    if (sequences[s].size() > config_.max_positions)
      throw std::out_of_range("a token sequence is longer than the model's positions");
    for (auto id : sequences[s])
      if (id < 0 || static_cast<std::size_t>(id) >= config_.vocab_size)
        throw std::out_of_range("a token id is outside the model's vocabulary");
    T += sequences[s].size();
  }
  if (T == 0) {
    for (std::size_t s = first; s < last; ++s) out[s].assign(H, 0.0f);
    return;
  }

  struct AttentionTask {
    std::size_t seq, head, query0;
  };
  struct Rows {
    std::vector<std::size_t> start;   // first row of each sequence
    std::vector<std::size_t> id;      // token id of each row
    std::vector<std::size_t> position;  // position of each row in its sequence
    std::vector<AttentionTask> attention;
  };
  // References, because the tasks below also run on helper threads, where
  // the names of thread-locals would mean the helpers' own.
  thread_local CallScratch caller_scratch;
  thread_local Rows caller_rows;
  CallScratch& scratch = caller_scratch;
  Rows& rows = caller_rows;
  rows.start.clear();
  rows.id.clear();
  rows.position.clear();
  rows.attention.clear();
  for (std::size_t s = first; s < last; ++s) {
    rows.start.push_back(rows.id.size());
    const auto& ids = sequences[s];
    for (std::size_t i = 0; i < ids.size(); ++i) {
      rows.id.push_back(static_cast<std::size_t>(ids[i]));
      rows.position.push_back(i);
    }
    for (std::size_t h = 0; h < heads; ++h)
      for (std::size_t q0 = 0; q0 < ids.size(); q0 += kQueriesPerTask) rows.attention.push_back({s - first, h, q0});
  }
  float* x = scratch.x.ensure(T * H);
  float* qkv = scratch.qkv.ensure(T * H3);
  float* ctx = scratch.ctx.ensure(T * H);
  float* tmp = scratch.tmp.ensure(T * H);
  float* mid = scratch.mid.ensure(T * layers_.front().down_w.slice_rows(0));
  Workers& workers = Workers::shared();

  // Embeddings: word + position + token type 0, then layer norm, one row at
  // a time while it is in the cache.
  workers.run(ceil_div(T, kRowsPerTask), [&](std::size_t task) {
    const std::size_t end = std::min(T, (task + 1) * kRowsPerTask);
    for (std::size_t r = task * kRowsPerTask; r < end; ++r) {
      float* row = x + r * H;
      const float* w = word_.data() + rows.id[r] * H;
      const float* p = position_.data() + rows.position[r] * H;
      const float* t = token_type_.data();
      for (std::size_t c = 0; c < H; ++c) row[c] = w[c] + p[c] + t[c];
      kernels::add_layer_norm_rows(row, nullptr, 1, H, emb_ln_g_.data(), emb_ln_b_.data(), eps);
    }
  });

  const float scale = 1.0f / std::sqrt(static_cast<float>(dh));
  for (const Layer& layer : layers_) {
    gemm::Epilogue qkv_e;
    qkv_e.bias = layer.qkv_b.data();
    multiply_all(kernel, x, T, layer.qkv_w, qkv, qkv_e);

    // Self-attention within each sequence: one head and a block of queries
    // per task, which packs that head's keys and values once.
    workers.run(rows.attention.size(), [&](std::size_t task) {
      const AttentionTask& at = rows.attention[task];
      const std::size_t L = sequences[first + at.seq].size(), queries = std::min(kQueriesPerTask, L - at.query0);
      const float* base = qkv + rows.start[at.seq] * H3 + at.head * dh;
      thread_local attention::Scratch a;
      const attention::Head head{base, base + H, base + 2 * H, H3, L, dh};
      attention::run(kernel, head, at.query0, queries, scale, ctx + rows.start[at.seq] * H + at.head * dh, H, a);
    });

    // Output projection with its bias and the residual in one pass, then
    // layer norm in place; the normalised rows become the new x.
    gemm::Epilogue out_e;
    out_e.bias = layer.out_b.data();
    out_e.residual = x;
    out_e.ld_residual = H;
    multiply_all(kernel, ctx, T, layer.out_w, tmp, out_e);
    layer_norm_all(tmp, T, H, layer.ln1_g, layer.ln1_b, eps);
    std::swap(x, tmp);

    feed_forward(kernel, x, T, layer.up_w, layer.up_b.data(), layer.down_w, layer.down_b.data(), mid, tmp);
    layer_norm_all(tmp, T, H, layer.ln2_g, layer.ln2_b, eps);
    std::swap(x, tmp);
  }

  // Mean over the tokens of each sequence (all of them are real tokens).
  for (std::size_t s = first; s < last; ++s) {
    const auto L = sequences[s].size();
    std::vector<float> pooled(H, 0.0f);
    for (std::size_t i = 0; i < L; ++i) {
      const float* row = x + (rows.start[s - first] + i) * H;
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
