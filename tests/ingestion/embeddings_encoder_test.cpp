// The encoder against an independent reference: a random model of the same
// architecture is written to a temporary folder, and the vectors and token
// ids must match those of a numpy forward pass run as a child process.
#include "embeddings_test_util.hpp"

#include "ingestion/embeddings/embedder.hpp"
#include "ingestion/embeddings/embeddings.hpp"
#include "test_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace {

using embeddings::Embedder;
using embeddings::ModelPaths;
using embeddings_test::cosine;
using embeddings_test::run_process;
using test_support::TempDir;

// Has to stay longer than the model's 512 positions, or the tests using it would no longer reach
// the truncation or the longest sequence.
std::string long_text() {
  std::string t;
  for (int i = 0; i < 400; ++i) t += i % 2 ? "world, " : "hello ";
  return t;  // 1,000 tokens before truncation
}

// The order matters: the reference test takes the text at index 11 to be the long one, so new
// texts belong after it. The list is built once, and callers may keep the reference.
const std::vector<std::string>& reference_texts() {
  static const std::vector<std::string> texts = {
      "",
      "Hello, world!",
      "The quick brown fox jumps over the lazy dog.",
      "Unaffable playing played",
      "Café naïve RÉSUMÉ Straße İstanbul über ΣΑΣ",
      "中文 日本語のテキスト",
      "Extension E: a\U0002B820b \U0002B8FF\U0002B920 end",
      "Punctuation!!! (brackets) [square] {curly} «quotes» — dash… ¿qué? ¡sí! $5+3=8 ~tilde~",
      "[CLS] inside [MASK] text[SEP]x [cls]",
      "tabs\tand\nnewlines\r\nand\u00a0nbsp\u200bzero\u2003width\u0085nel",
      "emoji 😀 and symbols © ™ ± \x01 control",
      long_text(),
      std::string(150, 'a') + " short",
      "   padded text   ",
  };
  return texts;
}

// Entry i of both lists belongs to text i. The vectors stay in double precision, as they were read
// from the JSON.
struct Reference {
  std::vector<std::vector<std::int32_t>> ids;
  std::vector<std::vector<double>> vectors;
};

// Texts and results travel through JSON files, so that newlines, quotes and control characters
// reach the script unchanged. The exit code is checked with EXPECT because ASSERT cannot be used
// in a function that returns a value; the script's error output goes into the message.
Reference run_reference(const TempDir& dir, const std::filesystem::path& model_dir,
                        const std::vector<std::string>& texts) {
  auto texts_path = dir.path() / "texts.json";
  auto out_path = dir.path() / "reference.json";
  embeddings_test::write_text(texts_path, nlohmann::json(texts).dump());
  auto r = run_process({"/usr/bin/python3", std::string(RA_SOURCE_DIR) + "/tests/ingestion/embeddings_reference.py",
                        model_dir.string(), texts_path.string(), out_path.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto j = nlohmann::json::parse(test_support::read_file(out_path));
  Reference ref;
  for (const auto& ids : j["ids"]) ref.ids.push_back(ids.get<std::vector<std::int32_t>>());
  for (const auto& v : j["vectors"]) ref.vectors.push_back(v.get<std::vector<double>>());
  return ref;
}

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    embeddings_test::write_model(model_dir_);
    auto loaded = Embedder::load(ModelPaths::in(model_dir_));
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences an empty
    // model_.
    ASSERT_TRUE(loaded) << loaded.error();
    model_ = std::make_unique<Embedder>(std::move(loaded).value());
  }
  // Declared before model_dir_, whose initializer uses it. Members are destroyed in reverse order,
  // so the model goes before its folder. Each test gets a fixture, and so a model folder, of its
  // own.
  TempDir dir_;
  std::filesystem::path model_dir_ = dir_.path() / "model";
  std::unique_ptr<Embedder> model_;
};

TEST_F(EncoderTest, MatchesTheReferenceForwardPassTokenForToken) {
  const auto& texts = reference_texts();
  Reference ref = run_reference(dir_, model_dir_, texts);
  // Without this stop, a short answer from the script would be indexed past its end below.
  ASSERT_EQ(ref.ids.size(), texts.size());
  auto vectors = model_->embed(texts);
  ASSERT_TRUE(vectors) << vectors.error();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE("text " + std::to_string(i) + ": " + texts[i].substr(0, 60));
    // The ids must be equal, while the vectors only need to point the same way, since the two
    // sides round differently. With both checked, a tokenizer fault can be told from one in the
    // forward pass.
    EXPECT_EQ(model_->tokenizer().encode(texts[i]), ref.ids[i]);
    ASSERT_EQ((*vectors)[i].size(), 32u);
    EXPECT_GT(cosine((*vectors)[i], ref.vectors[i]), 0.9999);
  }
  // The long text is cut to the model's 512 positions, [SEP] last.
  EXPECT_EQ(ref.ids[11].size(), 512u);
}

// The batch mixes lengths from the empty text to 512 tokens, and none of that may show in a text's
// vector. The bound is tighter than against the reference because both sides come from the same
// encoder.
TEST_F(EncoderTest, BatchGivesTheVectorsOfOneTextAtATime) {
  const auto& texts = reference_texts();
  auto batch = model_->embed(texts);
  ASSERT_TRUE(batch);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto single = model_->embed({texts[i]});
    ASSERT_TRUE(single);
    ASSERT_EQ(single->size(), 1u);
    std::vector<double> expected((*single)[0].begin(), (*single)[0].end());
    EXPECT_GT(cosine((*batch)[i], expected), 0.999999) << i;
  }
}

TEST_F(EncoderTest, EightThreadsAtOnceGiveTheVectorsOfOneThread) {
  const auto& texts = reference_texts();
  auto expected = model_->embed(texts);
  ASSERT_TRUE(expected);
  // Sized before the threads start, and each thread appends only to its own element, so no lock is
  // needed. The elements are read after the joins.
  std::vector<std::vector<std::vector<float>>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      // The first two rounds only keep the threads overlapping; the results of the last are kept.
      for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < texts.size(); ++i) {
          // Each thread starts at a different text, so different lengths are encoded at the same
          // moment. With 14 texts, thread 3 at i = 12 takes text 15 % 14 = 1.
          auto r = model_->embed({texts[(i + static_cast<std::size_t>(t)) % texts.size()]});
          if (r && round == 2) got[static_cast<std::size_t>(t)].push_back(std::move(r->front()));
        }
    });
  for (auto& th : threads) th.join();
  for (std::size_t t = 0; t < 8; ++t) {
    // A failed embed call adds nothing to the list, so it shows up here as a missing entry.
    ASSERT_EQ(got[t].size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      // The same rotation as in the threads, so that each result is compared with the vector of
      // its own text.
      const auto& want = (*expected)[(i + t) % texts.size()];
      ASSERT_EQ(got[t][i].size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[t][i][k], want[k], 1e-5f);
    }
  }
}

// Products whose k is longer than one slice of packed weights: the feed
// forward, which runs slice by slice of the intermediate width (1,000 wide:
// slices of 336, 336 and 328, the last ending inside a panel), and with a
// hidden width of 416 also every product reading x. Checked against the
// reference on short texts and one of 512 tokens.
TEST(EncoderShapes, ProductsLongerThanOneSliceMatchTheReference) {
  // hidden must be a multiple of heads, or loading fails: 32 / 4 gives heads 8 wide, and 416 / 13
  // gives heads 32 wide.
  struct Case {
    const char* name;
    std::size_t layers, hidden, heads, intermediate;
    float weight_std;
  };
  const Case cases[] = {
      {"intermediate 1000", 2, 32, 4, 1000, 0.2f},
      {"hidden 416, intermediate 1000", 1, 416, 13, 1000, 0.05f},
  };
  const std::vector<std::string> texts = {"Hello, world!", "The quick brown fox jumps over the lazy dog.", long_text()};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The fields not set below keep the defaults of the small model.
    embeddings_test::ModelShape shape;
    shape.layers = c.layers;
    shape.hidden = c.hidden;
    shape.heads = c.heads;
    shape.intermediate = c.intermediate;
    shape.weight_std = c.weight_std;
    embeddings_test::write_model(dir.path() / "model", shape);
    auto loaded = Embedder::load(ModelPaths::in(dir.path() / "model"));
    ASSERT_TRUE(loaded) << loaded.error();
    Reference ref = run_reference(dir, dir.path() / "model", texts);
    ASSERT_EQ(ref.vectors.size(), texts.size());
    auto vectors = loaded->embed(texts);
    ASSERT_TRUE(vectors) << vectors.error();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ASSERT_EQ((*vectors)[i].size(), c.hidden);
      EXPECT_GT(cosine((*vectors)[i], ref.vectors[i]), 0.9999) << "text " << i;
    }
  }
}

// Every way the model folder can be broken is an error text, never a crash.
TEST(EncoderLoad, BrokenModelFilesGiveAnErrorNamingTheFault) {
  using embeddings_test::ModelShape;
  using embeddings_test::Tensor;
  // damage is given a folder with a complete, working model and spoils one thing in it, so the
  // error can only come from that.
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    const char* expected;  // part of the error text
  };
  // Writes the weights anew after f has changed them. The header is made from the changed tensors,
  // so the file agrees with itself, and the loader can find the fault only by comparing it with
  // the configuration.
  auto rewrite_weights = [](const std::filesystem::path& dir, const std::function<void(std::vector<Tensor>&)>& f) {
    auto tensors = embeddings_test::random_tensors(ModelShape{}, embeddings_test::small_vocab().size());
    f(tensors);
    embeddings_test::write_text(dir / "model.safetensors", embeddings_test::safetensors_bytes(tensors));
  };
  auto truncate = [](const std::filesystem::path& p, std::uintmax_t size) { std::filesystem::resize_file(p, size); };
  const std::vector<Case> cases = {
      {"weights cut in half",
       [&](const auto& d) { truncate(d / "model.safetensors", std::filesystem::file_size(d / "model.safetensors") / 2); },
       "truncated"},
      {"weights cut inside the header", [&](const auto& d) { truncate(d / "model.safetensors", 100); }, "truncated"},
      {"weights of 3 bytes", [&](const auto& d) { truncate(d / "model.safetensors", 3); }, "truncated"},
      {"weights missing", [](const auto& d) { std::filesystem::remove(d / "model.safetensors"); }, "cannot open"},
      {"header length beyond the file",
       [](const auto& d) { embeddings_test::write_text(d / "model.safetensors", std::string("\xff\xff\xff\xff\xff\xff\xff\x7f{}", 10)); },
       "truncated"},
      {"a tensor of impossible size",
       [](const auto& d) {
         // Each dimension is 2^40, so the element count is 2^80, which wraps to 0 in 64 bits and
         // would then agree with the empty data range [0,0]. Only a check for overflow catches it.
         std::string header = R"({"x":{"dtype":"F32","shape":[1099511627776,1099511627776],"data_offsets":[0,0]}})";
         std::string bytes(8, '\0');
         // The file starts with the header's length as eight little-endian bytes. This header has
         // 80, so the lowest byte is enough; that holds up to 255.
         bytes[0] = static_cast<char>(header.size());
         embeddings_test::write_text(d / "model.safetensors", bytes + header);
       },
       "impossible size"},
      {"header not JSON",
       [](const auto& d) { embeddings_test::write_text(d / "model.safetensors", std::string("\x04\0\0\0\0\0\0\0{{{{", 12)); },
       "no readable header"},
      {"query weights of the wrong shape",
       [&](const auto& d) {
         rewrite_weights(d, [](auto& ts) {
           for (auto& t : ts)
             if (t.name == "encoder.layer.1.attention.self.query.weight") {
               // The values shrink with the shape. The tensor is in the second layer, so a loader
               // that checked only the first would miss it.
               t.shape = {32, 31};
               t.values.resize(32 * 31);
             }
         });
       },
       "encoder.layer.1.attention.self.query.weight has shape [32, 31], expected [32, 32]"},
      {"word embeddings for a smaller vocabulary",
       [&](const auto& d) {
         rewrite_weights(d, [](auto& ts) {
           // Takes away one row, which is 32 values at this width, so the last token id has no
           // embedding.
           ts[0].shape[0] -= 1;
           ts[0].values.resize(ts[0].values.size() - 32);
         });
       },
       "embeddings.word_embeddings.weight has shape"},
      {"a layer missing",
       [&](const auto& d) {
         // config.json is left alone and still asks for the layer.
         rewrite_weights(d, [](auto& ts) {
           std::erase_if(ts, [](const Tensor& t) { return t.name.starts_with("encoder.layer.1."); });
         });
       },
       "tensor encoder.layer.1.attention.self.query.weight is missing"},
      {"tensor bytes not matching the shape",
       [&](const auto& d) {
         // Patches the header in place. "[31]" is as long as "[32]", so the header length and the
         // offsets stay right, but the shape now promises 31 values where the offsets cover 32.
         // The search starts at the tensor's name so that it hits that tensor's own shape.
         auto bytes = test_support::read_file(d / "model.safetensors");
         auto at = bytes.find("\"embeddings.LayerNorm.bias\"");
         auto shape_at = bytes.find("[32]", at);
         bytes.replace(shape_at, 4, "[31]");
         embeddings_test::write_text(d / "model.safetensors", bytes);
       },
       "does not match its shape"},
      {"tokenizer.json not JSON",
       [](const auto& d) { embeddings_test::write_text(d / "tokenizer.json", "{\"model\": {"); }, "not valid JSON"},
      {"tokenizer.json of another model type",
       [](const auto& d) {
         auto j = nlohmann::json::parse(test_support::read_file(d / "tokenizer.json"));
         j["model"]["type"] = "BPE";
         embeddings_test::write_text(d / "tokenizer.json", j.dump());
       },
       "not WordPiece"},
      {"tokenizer.json without its unknown token",
       [](const auto& d) {
         auto j = nlohmann::json::parse(test_support::read_file(d / "tokenizer.json"));
         j["model"]["vocab"].erase("[UNK]");
         embeddings_test::write_text(d / "tokenizer.json", j.dump());
       },
       "unknown token"},
      {"tokenizer ids beyond the model's vocabulary",
       [](const auto& d) {
         auto j = nlohmann::json::parse(test_support::read_file(d / "tokenizer.json"));
         // Token ids select rows of the word embeddings, so a text containing this word would read
         // far beyond the table if the file were accepted.
         j["model"]["vocab"]["extra"] = 5000;
         embeddings_test::write_text(d / "tokenizer.json", j.dump());
       },
       "token ids up to 5000"},
      {"config.json with heads not dividing the width",
       [](const auto& d) {
         auto j = nlohmann::json::parse(test_support::read_file(d / "config.json"));
         // The default width of 32 leaves a remainder of 2 when split among 5 heads.
         j["num_attention_heads"] = 5;
         embeddings_test::write_text(d / "config.json", j.dump());
       },
       "not a multiple of 5 heads"},
      {"config.json with another activation",
       [](const auto& d) {
         auto j = nlohmann::json::parse(test_support::read_file(d / "config.json"));
         // Nothing else in the files conflicts with this value, so a loader that ignored it would
         // give different vectors without any error.
         j["hidden_act"] = "relu";
         embeddings_test::write_text(d / "config.json", j.dump());
       },
       "gelu"},
      {"config.json empty", [](const auto& d) { embeddings_test::write_text(d / "config.json", ""); }, "config.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder and model for each case, so that no damage carries over to the next.
    TempDir dir;
    embeddings_test::write_model(dir.path());
    c.damage(dir.path());
    auto r = Embedder::load(ModelPaths::in(dir.path()));
    ASSERT_FALSE(r);
    // The text is checked as well as the failure: a case refused for some other reason would
    // otherwise pass.
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << r.error();
  }
}

}  // namespace
