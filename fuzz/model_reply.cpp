// Fuzz target: the input is what a model service answers. The fake model server answers with
// the input's bytes; the service's clients read them. The first byte picks what is answered
// (its value modulo 6) and, for whole bodies, the status (bit 0x40: 400, else 200); bits 3 and
// 4 pick the record of a structured extraction:
//   0 the body of a JSON-mode chat completion, read by a structured extraction
//   1 the message content of a chat completion, read by a structured extraction
//   2 the body of an embeddings answer
//   3 the body of an Ollama completion
//   4 the body of a chat completion, read as the NPC's reply from the OpenAI response model
//   5 the body of an Ollama completion, read as the NPC's reply from an Ollama response model
//
// Checks, per input: a client fails only with its documented errors (OpenAIError, OllamaError,
// or the std::runtime_error of an unexpected answer shape), never with another exception; an
// extraction gives the empty mapping or exactly the record's fields in order; an embedding is
// a non-empty vector of finite numbers.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "clients/models/llm_handle.hpp"
#include "clients/models/ollama_client.hpp"
#include "clients/models/openai_client.hpp"
#include "fuzz_service.hpp"
#include "text/prompts.hpp"
#include "routes/npc_chat.hpp"
#include "routes/pipeline/reply.hpp"
#include "routes/pipeline/structured_extraction.hpp"
#include "text/schemas.hpp"

namespace {

using npc::Json;
using npc::testing::FakeReply;

bool valid_utf8(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::type_error&) {
    return false;
  }
}

// Fails unless `failure` is one of the errors a client documents for a bad answer.
void expect_documented(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::runtime_error&) {  // OpenAIError, OllamaError, an unexpected answer shape
  } catch (const std::exception& e) {
    npc::fuzz::fail(std::string("a client failed with an undocumented ") + typeid(e).name() + ": " + e.what());
  }
}

template <class Call>
void expect_documented_call(Call call) {
  try {
    call();
  } catch (...) {
    expect_documented(std::current_exception());
  }
}

void check_extraction(const npc::RecordSchema& schema, const Json& result) {
  if (result.empty()) return;
  std::vector<std::string> names;
  for (const auto& item : result.items()) names.push_back(item.key());
  std::vector<std::string> fields;
  for (const npc::FieldDef& field : schema.record.fields) fields.push_back(field.name);
  if (names != fields) npc::fuzz::fail("an extraction gave other members than the record's fields: " + result.dump());
}

void extract(const npc::RecordSchema& schema, bool may_fail) {
  Json result;
  const std::exception_ptr failure =
      npc::fuzz::run_task(npc::generate_json(npc::client(), schema, "Where is the old mill?"), &result);
  if (failure) {
    if (!may_fail) npc::fuzz::fail("an extraction failed on a well-formed completion");
    expect_documented(failure);
    return;
  }
  check_extraction(schema, result);
}

const std::vector<npc::PromptMessage>& messages() {
  static const std::vector<npc::PromptMessage> prompt{{"system", "You are Mara."}, {"user", "Hello."}};
  return prompt;
}

void reply_from(npc::LlmBackend backend) {
  static const npc::LlmHandle openai(npc::LlmBackend::openai, "gpt-4o", 0.7);
  static const npc::LlmHandle ollama(npc::LlmBackend::ollama, "llama3", 0.7);
  const npc::LlmHandle& handle = backend == npc::LlmBackend::openai ? openai : ollama;
  expect_documented_call([&] { (void)npc::extract_response(handle.generate(messages())); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  npc::testing::FakeLlmServer& fake = npc::fuzz::service();
  const unsigned mode = data[0] % 6;
  const int status = (data[0] & 0x40) ? 400 : 200;
  const npc::RecordSchema* schemas[] = {&npc::VectorMetadataSchema(), &npc::MemoryInsightsSchema(),
                                        &npc::SpeechStyleSchema()};
  const npc::RecordSchema& schema = *schemas[((data[0] >> 3) & 3) % 3];
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const FakeReply raw{.status = status, .body = rest};
  auto answer_raw = [raw](const npc::testing::RecordedRequest&) { return std::optional<FakeReply>(raw); };

  switch (mode) {
    case 0:
      fake.on_chat(answer_raw);
      extract(schema, /*may_fail=*/true);
      break;
    case 1: {
      if (!valid_utf8(rest)) return 0;  // a JSON string holds only valid UTF-8
      const FakeReply reply = npc::testing::FakeLlmServer::chat_answer(rest);
      fake.on_chat([reply](const npc::testing::RecordedRequest&) { return std::optional<FakeReply>(reply); });
      extract(schema, /*may_fail=*/false);
      break;
    }
    case 2: {
      fake.on_embeddings(answer_raw);
      static const npc::OpenAIClient client("sk-fuzz-0123456789");
      expect_documented_call([&] {
        const std::vector<float> vector = client.create_embedding(npc::EMBEDDING_MODEL, "the old mill");
        if (vector.empty()) npc::fuzz::fail("an embedding came back empty");
        for (float x : vector)
          if (!std::isfinite(x)) npc::fuzz::fail("an embedding holds a number that is not finite");
      });
      break;
    }
    case 3: {
      fake.on_ollama(answer_raw);
      static const npc::OllamaClient client;
      expect_documented_call([&] { (void)client.generate("llama3", "Hello.", 0.7); });
      break;
    }
    case 4:
      fake.on_chat(answer_raw);
      reply_from(npc::LlmBackend::openai);
      break;
    case 5:
      fake.on_ollama(answer_raw);
      reply_from(npc::LlmBackend::ollama);
      break;
  }
  npc::fuzz::reset_service();
  return 0;
}
