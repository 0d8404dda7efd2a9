/*
 * Turns one text into a JSON record by asking a chat model for a JSON object and running its
 * answer through the schema's parser. Control runs straight through: log, render the prompt, send,
 * take the first choice's content, parse. Only a parse failure is absorbed here and gives an empty
 * object; an error from rendering, from the call or from reading the choices reaches the caller.
 */
#include "routes/pipeline/structured_extraction.hpp"

#include <optional>

#include "clients/models/chat_completion.hpp"
#include "log/console.hpp"
#include "text/prompts.hpp"

namespace npc {

namespace {

// The first choice's message content: a text (the JSON text of any other value), or absent
// when the choice holds no message object or its content is null or missing.
std::optional<std::string> answer_text(const Json& response) {
  const FirstChoice first = first_choice(response, NonObjectChoice::kept);
  if (first.message == nullptr) return std::nullopt;
  const auto content = first.message->find("content");
  if (content == first.message->end() || content->is_null()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  return content->dump();
}

}  // namespace

boost::asio::awaitable<Json> generate_json(const OpenAIClient& client, const RecordSchema& schema, std::string message,
                                           TraceStep* step) {
  console_write("Received message for metadata extraction: " + message + "\n" +
                "Parser format instructions: " + schema.format_instructions + "\n");

  Json values = Json::object();
  values["message"] = message;
  values["format_instructions"] = schema.format_instructions;
  const std::vector<PromptMessage> prompt = render(metadata_prompt(), values);

  Json request = Json::object();
  request["model"] = EXTRACTION_MODEL;
  // Roles are written out here and rely on metadata_prompt's entry order, system first and user
  // second; at() throws std::out_of_range if the template has fewer entries.
  request["messages"] = Json::array({
      Json{{"role", "system"}, {"content", prompt.at(0).content}},
      Json{{"role", "user"}, {"content", prompt.at(1).content}},
  });
  request["response_format"] = Json{{"type", "json_object"}};

  OpenAIClient::Response response =
      co_await client.async_create_chat_completion(std::move(request), step ? step->sink() : nullptr);

  const std::optional<std::string> answer = answer_text(response.body);
  // Declared outside the try so that the text of what() outlives the exception, which ends with
  // the handler.
  std::string failure;
  try {
    Json parsed = schema.parser.parse(answer);
    if (step) step->analysis(parsed, {}, {});
    co_return parsed;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (step) step->analysis(nullptr, answer.value_or(response.raw_body), failure);
  console_write("Structured metadata parse error: " + failure + "\n" + "Input message: " + message + "\n" +
                "Raw LLM output:\n " + response.raw_body + "\n");
  co_return Json::object();
}

}  // namespace npc
