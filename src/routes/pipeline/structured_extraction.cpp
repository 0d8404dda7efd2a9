#include "routes/pipeline/structured_extraction.hpp"

#include <optional>
#include <stdexcept>

#include "log/console.hpp"
#include "text/prompts.hpp"

namespace npc {

namespace {

// The first choice's message content: a text, or absent when null or missing.
std::optional<std::string> answer_text(const Json& response) {
  const auto choices = response.find("choices");
  if (choices == response.end() || !choices->is_array() || choices->empty())
    throw std::runtime_error("OpenAI response has no choices");
  const Json& choice = choices->front();
  if (!choice.is_object()) return std::nullopt;
  const auto message = choice.find("message");
  if (message == choice.end() || !message->is_object()) return std::nullopt;
  const auto content = message->find("content");
  if (content == message->end() || content->is_null()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  return content->dump();
}

}  // namespace

boost::asio::awaitable<Json> generate_json(const OpenAIClient& client, const RecordSchema& schema, std::string message) {
  console_write("Received message for metadata extraction: " + message + "\n" +
                "Parser format instructions: " + schema.format_instructions + "\n");

  Json values = Json::object();
  values["message"] = message;
  values["format_instructions"] = schema.format_instructions;
  const std::vector<PromptMessage> prompt = render(metadata_prompt(), values);

  Json request = Json::object();
  request["model"] = EXTRACTION_MODEL;
  request["messages"] = Json::array({
      Json{{"role", "system"}, {"content", prompt.at(0).content}},
      Json{{"role", "user"}, {"content", prompt.at(1).content}},
  });
  request["response_format"] = Json{{"type", "json_object"}};

  OpenAIClient::Response response = co_await client.async_create_chat_completion(std::move(request));

  const std::optional<std::string> answer = answer_text(response.body);
  std::string failure;
  try {
    co_return schema.parser.parse(answer);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  console_write("Structured metadata parse error: " + failure + "\n" + "Input message: " + message + "\n" +
                "Raw LLM output:\n " + response.raw_body + "\n");
  co_return Json::object();
}

}  // namespace npc
