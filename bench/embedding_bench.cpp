// Cost of reading an embeddings answer: the streaming reader the client uses, against parsing
// the whole answer into a JSON document and copying the vector out of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "clients/models/embedding_reader.hpp"
#include "text/json.hpp"

namespace npc {
namespace {

constexpr int DIMENSION = 1536;

// An answer shaped as OpenAI's: `values` numbers printed as `format` does them.
std::string answer_of(const std::vector<double>& values) {
  std::string body = R"({"object":"list","data":[{"object":"embedding","index":0,"embedding":[)";
  char number[40];
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::snprintf(number, sizeof number, "%s%.10g", i ? "," : "", values[i]);
    body += number;
  }
  body += R"(]}],"model":"text-embedding-3-small","usage":{"prompt_tokens":8,"total_tokens":8}})";
  return body;
}

// A model's dense vector: every component a small non-zero number with ten significant digits.
std::string dense_answer() {
  std::mt19937 random(7);
  std::normal_distribution<double> component(0.0, 0.025);
  std::vector<double> values(DIMENSION);
  for (double& value : values) value = component(random);
  return answer_of(values);
}

// The model stand-in's sparse vector: a few non-zero components among zeros.
std::string sparse_answer() {
  std::vector<double> values(DIMENSION, 0.0);
  for (int i = 0; i < 8; ++i) values[static_cast<std::size_t>(i * 191 + 5)] = 0.35355339059327373;
  return answer_of(values);
}

std::vector<float> read_through_document(const std::string& text) {
  const Json body = Json::parse(text);
  std::vector<float> vector;
  const Json& numbers = body.at("data").at(0).at("embedding");
  vector.reserve(numbers.size());
  for (const Json& number : numbers) vector.push_back(static_cast<float>(number.get<double>()));
  return vector;
}

void run(benchmark::State& state, const std::string& text, bool streaming) {
  for (auto _ : state) {
    std::vector<float> vector = streaming ? read_first_embedding(text).vector : read_through_document(text);
    if (vector.size() != DIMENSION) state.SkipWithError("the vector was not read");
    benchmark::DoNotOptimize(vector.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_DenseAnswerStreaming(benchmark::State& state) { run(state, dense_answer(), true); }
void BM_DenseAnswerDocument(benchmark::State& state) { run(state, dense_answer(), false); }
void BM_SparseAnswerStreaming(benchmark::State& state) { run(state, sparse_answer(), true); }
void BM_SparseAnswerDocument(benchmark::State& state) { run(state, sparse_answer(), false); }

BENCHMARK(BM_DenseAnswerStreaming);
BENCHMARK(BM_DenseAnswerDocument);
BENCHMARK(BM_SparseAnswerStreaming);
BENCHMARK(BM_SparseAnswerDocument);

}  // namespace
}  // namespace npc

BENCHMARK_MAIN();
