#pragma once
// EmbeddingFunction: the seam between the pair stores and whatever turns text into vectors.
#include <string>
#include <string_view>
#include <vector>

namespace npc {

// Turns a text into an embedding vector. Implementations must be safe to call from
// several threads at once: every pair store shares one instance.
class EmbeddingFunction {
 public:
  virtual ~EmbeddingFunction() = default;

  // Returns the embedding of `text`. Throws std::runtime_error (with a message that never
  // contains a secret) when the vector cannot be obtained.
  virtual std::vector<float> embed(std::string_view text) = 0;

  // The name of the embedding model; a store records it and refuses to mix models.
  virtual const std::string& model() const = 0;
};

}  // namespace npc
