/*
 * Turns texts into vectors, one per text and in input order. Blank texts become zeros, and the
 * rest go as one batch to a model that is loaded on first need and shared by the whole process. If
 * the load or the batch fails, each text gets a vector derived from its hash instead, so callers
 * see no error.
 */
#include "ingestion/embeddings/embeddings.hpp"

#include "common/log.hpp"
#include "common/log_once.hpp"
#include "common/text.hpp"
#include "ingestion/embeddings/model_files.hpp"

#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <mutex>

namespace embeddings {
namespace fs = std::filesystem;

namespace {

// The process-wide model slot: filled once by the first text that needs the
// model, with the loaded model or the text of the error that stopped it.
// Threads arriving during the load wait for its outcome (call_once).
struct ModelSlot {
  std::once_flag once;
  // Null once the load has run means that it failed, and error then says why.
  std::shared_ptr<const Embedder> model;
  std::string error;
};

ModelSlot& slot() {
  static ModelSlot s;
  return s;
}

// The slot is written only inside call_once, which makes the result visible to each caller that
// returns from it, so reading needs no lock. init_model returns a failure as a value, so a failed
// load also counts as done and is not retried.
const ModelSlot& filled_slot() {
  ModelSlot& s = slot();
  std::call_once(s.once, [&s] {
    auto r = init_model();
    if (r)
      s.model = std::move(r).value();
    else
      s.error = std::move(r).error();
  });
  return s;
}

std::string data_home() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // Relative values are ignored, as the base-directory rules ask.
  if (xdg && xdg[0] == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.local/share";
  // getpwuid_r stores the strings that pw points to in this buffer, so the path is copied out
  // before it goes away.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also yields 0, with found left null, hence both tests.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::string(found->pw_dir) + "/.local/share";
  return {};
}

}  // namespace

std::string model_cache_dir() {
  std::string base = data_home();
  // With no absolute data directory the cache path is relative to the working directory.
  fs::path dir = base.empty() ? fs::path("VellumarkVault") / "models" : fs::path(base) / "VellumarkVault" / "models";
  return dir.string();
}

common::Result<std::shared_ptr<const Embedder>, std::string> init_model() {
  try {
    std::error_code ec;
    fs::create_directories(model_cache_dir(), ec);
    if (ec) return common::Err("cannot create model cache dir: " + ec.message());
    auto model = obtain_model(fs::path(model_cache_dir()) / kModelFolder, kModelHubBase);
    if (!model) return common::Err("Embedding model initialisation failed: " + model.error());
    return std::make_shared<const Embedder>(std::move(model).value());
  } catch (const std::exception& e) {
    return common::Err(std::string("Embedding model initialisation failed: ") + e.what());
  }
}

// Scales to unit length: {3, 4} has a square sum of 25 and becomes {0.6, 0.8}. A vector with a sum
// near zero is left as it is, which avoids dividing by zero.
void normalize_embedding(std::vector<float>& v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  if (s > 1.1920929e-7f) {
    const float f = 1.0f / std::sqrt(s);
    for (float& x : v) x *= f;
  }
}

// The same text gives the same vector: the 32 bytes of its SHA-256 digest repeat across the
// dimensions, scaled to 0..1 and negated at odd positions. A byte of 255 gives 1 at index 0 and -1
// at index 1.
std::vector<float> fallback_embedding(std::string_view trimmed_text, std::string_view reason) {
  // A missing model makes every chunk fall back: the console gets the
  // condition once, not a line per chunk.
  common::log_error_once("Using fallback embedder: {}", reason);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(trimmed_text.data(), trimmed_text.size(), digest, &len, EVP_sha256(), nullptr);
  std::vector<float> v(kDimensions);
  for (std::size_t k = 0; k < kDimensions; ++k) {
    float b = static_cast<float>(digest[k % 32]);
    v[k] = k % 2 == 0 ? b / 255.0f : b / -255.0f;
  }
  normalize_embedding(v);
  return v;
}

std::vector<float> embed_text(std::string_view text) {
  return embed_texts({std::string(text)}).front();
}

std::vector<std::vector<float>> embed_texts(const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out(texts.size());
  std::vector<std::string> pending;
  // where[j] is the position of pending[j] in the output: for {"a", " ", "b"} it holds 0 and 2.
  std::vector<std::size_t> where;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::string_view trimmed = common::trim(texts[i]);
    if (trimmed.empty())
      out[i].assign(kDimensions, 0.0f);
    else {
      pending.emplace_back(trimmed);
      where.push_back(i);
    }
  }
  // Input with only blank texts returns here without triggering the model load.
  if (pending.empty()) return out;

  const ModelSlot& s = filled_slot();
  if (!s.model) {
    for (std::size_t j = 0; j < pending.size(); ++j) out[where[j]] = fallback_embedding(pending[j], s.error);
    return out;
  }
  auto result = s.model->embed(pending);
  for (std::size_t j = 0; j < pending.size(); ++j) {
    // A failed batch affects each pending text, while a missing or empty vector replaces only its
    // own.
    if (!result)
      out[where[j]] = fallback_embedding(pending[j], "embed failed: " + result.error());
    else if (j >= result->size() || (*result)[j].empty())
      out[where[j]] = fallback_embedding(pending[j], "embed returned no vectors");
    else {
      out[where[j]] = std::move((*result)[j]);
      normalize_embedding(out[where[j]]);
    }
  }
  return out;
}

}  // namespace embeddings
