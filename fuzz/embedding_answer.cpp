// Fuzz target: the input is the body of an embeddings answer. The client's streaming reader
// must read it exactly as a whole JSON document does: the same verdict on whether it is JSON,
// the same verdict on whether data[0].embedding is a usable vector, and the same floats.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clients/models/embedding_reader.hpp"
#include "embedding_document.hpp"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "embedding_answer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const npc::testing::DocumentReading expected = npc::testing::read_as_document(text);
  const npc::EmbeddingReading got = npc::read_first_embedding(text);
  check(got.is_json == expected.is_json, "the verdicts on whether the text is JSON differ");
  if (!got.is_json) return 0;
  check((got.malformed == nullptr) == expected.has_vector, "the verdicts on the vector differ");
  check(got.vector == expected.vector, "the vectors differ");
  return 0;
}
