#include "fake_llm.hpp"

#ifdef __linux__
#include <sys/prctl.h>
#endif
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace npc::testing {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// shutdown()'s "both directions".
#ifdef _WIN32
constexpr int kShutBoth = SD_BOTH;
#else
constexpr int kShutBoth = SHUT_RDWR;
#endif

// A request body above 64 MiB makes the read fail and ends the connection. Beast's own limit for
// requests is 1 MiB, which a large batch of texts can pass.
constexpr std::size_t MAX_BODY = 64 * 1024 * 1024;
// How many of a prompt's last words are echoed when it has no player line to quote.
constexpr std::size_t ECHO_WORDS = 8;

// Mixes in one byte at a time by xor and multiplication, letting the unsigned product wrap. Unlike
// std::hash, the result does not depend on the standard library, so a word gets the same embedding
// slot wherever the tests run.
std::uint64_t fnv1a(std::string_view text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Runs of ASCII letters and digits and of non-ASCII bytes (so UTF-8 words stay whole), lower-cased.
std::vector<std::string> lower_words(std::string_view text) {
  std::vector<std::string> words;
  std::string word;
  for (unsigned char c : text) {
    // The unsigned type keeps bytes from 0x80 up within the range isalnum and tolower accept.
    // "Don't go!" gives "don", "t" and "go".
    if (std::isalnum(c) || c >= 0x80) {
      word.push_back(static_cast<char>(std::tolower(c)));
    } else if (!word.empty()) {
      words.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
  }
  // The text may end inside a word, with no separator to close it.
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// A fixed ASCII set instead of std::isspace: it does not change with the locale, and a negative
// char is no problem, so bytes of UTF-8 letters do not split a word.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Whitespace-separated tokens, as written.
std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && is_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !is_space(text[at])) ++at;
    // Blanks at the end of the text leave start equal to at, and no empty token is added.
    if (at > start) out.emplace_back(text.substr(start, at - start));
  }
  return out;
}

// Joins the parts in [from, to). A `to` past the end is cut to the parts there are, and an empty
// range gives an empty string.
std::string join(const std::vector<std::string>& parts, std::size_t from, std::size_t to, std::string_view sep) {
  std::string out;
  for (std::size_t i = from; i < to && i < parts.size(); ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

// The words are joined again with single spaces, so line breaks and runs of blanks in the original
// are lost.
std::string first_words(std::string_view text, std::size_t count) {
  const auto all = tokens(text);
  return join(all, 0, std::min(count, all.size()), " ");
}

std::string last_words(std::string_view text, std::size_t count) {
  const auto all = tokens(text);
  // The comparison comes first because the sizes are unsigned: 3 - 8 would wrap to a huge start.
  const std::size_t from = all.size() > count ? all.size() - count : 0;
  return join(all, from, all.size(), " ");
}


// True when `name` occurs in `text` as a whole identifier (not inside a longer one, so
// "emotional" does not mention "emotion").
bool mentions(std::string_view text, std::string_view name) {
  const auto is_ident = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
  // A failed hit moves the search on by one character, so a later whole match is still found. In
  // "emotional emotion" the hit at 0 is followed by "a" and fails; the one at 10 counts.
  for (std::size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) {
    const bool starts = at == 0 || !is_ident(text[at - 1]);
    const bool ends = at + name.size() == text.size() || !is_ident(text[at + name.size()]);
    if (starts && ends) return true;
  }
  return false;
}

// A plausible emotion for a text, from a few telling words; "neutral" when none occurs.
std::string emotion_of(std::string_view text) {
  static const std::pair<const char*, std::vector<std::string>> cues[] = {
      {"happy", {"thank", "thanks", "love", "glad", "great", "wonderful", "happy"}},
      {"angry", {"hate", "angry", "kill", "idiot", "damn", "liar", "thief"}},
      {"sad", {"sad", "sorry", "miss", "lost", "died", "dead", "alone"}},
  };
  const auto words = lower_words(text);
  // The order of the table decides, not the order of the words: "sorry, and thanks" is "happy",
  // since that row is tried first. Words must match in full, so "loved" is no cue.
  for (const auto& [emotion, telling] : cues) {
    for (const std::string& word : words) {
      if (std::find(telling.begin(), telling.end(), word) != telling.end()) return emotion;
    }
  }
  // A question mark counts only when no cue word was found.
  return text.find('?') != std::string_view::npos ? "curious" : "neutral";
}

// The user text under analysis, without the "Message: " label of the extraction prompt.
std::string analysed_text(std::string_view user) {
  constexpr std::string_view label = "Message: ";
  if (user.starts_with(label)) user.remove_prefix(label.size());
  return std::string(user);
}

std::vector<std::string> nonempty_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    // Without a newline find gives npos, and the smaller value makes the last line run to the end
    // of the text.
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // Lines of nothing but whitespace are dropped, and the others are cut to their first 12 words.
    if (std::any_of(line.begin(), line.end(), [](char c) { return !is_space(c); })) lines.push_back(first_words(line, 12));
    // Skips the newline as well. The bound matters on the last line, where end + 1 would pass the
    // end and remove_prefix would be undefined.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

void add_insights(Json& out, const std::string& text) {
  const auto lines = nonempty_lines(text);
  out["summary"] = lines.empty() ? "No earlier memories touch on this." : "The memories touch on: " + first_words(text, 12) + ".";
  Json facts = Json::array(), interpretations = Json::array();
  for (const std::string& line : lines) {
    facts.push_back("It was said: " + line);
    interpretations.push_back("The NPC keeps in mind: " + line);
  }
  // Both arrays get an entry even without memories, so a reader of the record does not meet an
  // empty list.
  if (lines.empty()) {
    facts.push_back("Nothing has been said before.");
    interpretations.push_back("The NPC has no prior feelings about the player.");
  }
  out["facts"] = std::move(facts);
  out["interpretations"] = std::move(interpretations);
}

void add_style(Json& out, const std::string& text) {
  static const std::map<std::string, std::string> tone_of = {
      {"happy", "friendly"}, {"angry", "annoyed"}, {"sad", "sad"}, {"curious", "curious"}, {"neutral", "neutral"}};
  const bool empty = tokens(text).empty();
  // at() throws for a key the map lacks, so each emotion that emotion_of can return needs an entry
  // in tone_of.
  out["tone"] = tone_of.at(emotion_of(text));
  out["delivery"] = "even and steady";
  out["personality_overlay"] = "slightly formal";
  out["situational_modifier"] = empty ? "no recent memories" : "shaped by: " + first_words(text, 6);
}

void add_metadata(Json& out, const std::string& text) {
  std::vector<std::string> tags;
  for (std::string& word : lower_words(text)) {
    // Takes the first three different words of more than three bytes. "Where is the old sword? The
    // sword is lost" gives the tags "where, sword, lost", with the emotion "sad" and the type
    // "question".
    if (word.size() > 3 && tags.size() < 3 && std::find(tags.begin(), tags.end(), word) == tags.end()) {
      tags.push_back(std::move(word));
    }
  }
  out["emotion"] = emotion_of(text);
  out["importance"] = 3;
  out["type"] = text.find('?') != std::string::npos ? "question" : "statement";
  out["tags"] = tags.empty() ? std::string("general") : join(tags, 0, tags.size(), ", ");
}

// The JSON-mode answer for a system text (naming the record's fields) and a user text.
Json json_mode_content(const std::string& system, const std::string& user) {
  const std::string text = analysed_text(user);
  Json out = Json::object();
  // The first field named decides: a system text that mentions both "summary" and "emotion" gets
  // the insights alone. One that names none of the three gets all the members in one object, so
  // whichever record is expected finds its fields.
  if (mentions(system, "summary")) {
    add_insights(out, text);
  } else if (mentions(system, "tone")) {
    add_style(out, text);
  } else if (mentions(system, "emotion")) {
    add_metadata(out, text);
  } else {
    add_metadata(out, text);
    add_insights(out, text);
    add_style(out, text);
  }
  return out;
}

Json chat_body(const Json& content, const std::string& model) {
  Json message = {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}};
  // Tokens are counted as whitespace-separated words. Null content counts as 0.
  const auto completion_tokens = content.is_string() ? tokens(content.get<std::string>()).size() : 0;
  return Json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion"},
              {"created", 1700000000},
              {"model", model},
              {"choices", Json::array({Json{{"index", 0},
                                            {"message", std::move(message)},
                                            {"logprobs", nullptr},
                                            {"finish_reason", "stop"}}})},
              {"usage", {{"prompt_tokens", 10}, {"completion_tokens", completion_tokens},
                         {"total_tokens", 10 + completion_tokens}}},
              {"system_fingerprint", "fp_fake"}};
}

// Sets no Content-Type, because serve_requests puts application/json on a reply that names none.
FakeReply json_reply(int status, const Json& body) { return FakeReply{.status = status, .body = body.dump()}; }

// Starts from error_answer so that the error object keeps its four members, and then replaces the
// message.
FakeReply bad_request(const std::string& why) {
  FakeReply reply = FakeLlmServer::error_answer(400, "invalid_request_error");
  Json body = Json::parse(reply.body);
  body["error"]["message"] = why;
  reply.body = body.dump();
  return reply;
}

std::string text_member(const Json& object, const char* name) {
  // The tests must come before the access: operator[] on a const Json is undefined for a missing
  // key. A missing or wrongly typed member reads as an empty string, so the default replies need
  // no checks of their own.
  return object.is_object() && object.contains(name) && object[name].is_string() ? object[name].get<std::string>()
                                                                                  : std::string();
}

// One chunk of a streamed chat completion around `choices`, as OpenAI sends it.
Json chat_chunk(const std::string& model, Json choices) {
  return Json{{"id", "chatcmpl-fake"},
              {"object", "chat.completion.chunk"},
              {"created", 1700000000},
              {"model", model},
              {"system_fingerprint", "fp_fake"},
              {"choices", std::move(choices)}};
}

// The finish_reason is null while text is still to come; the closing chunk has an empty delta and
// "stop".
Json chunk_choice(Json delta, Json finish_reason) {
  return Json::array({Json{{"index", 0}, {"delta", std::move(delta)}, {"logprobs", nullptr},
                           {"finish_reason", std::move(finish_reason)}}});
}

FakeReply chat_stream_reply(const std::string& content, const std::string& model, bool include_usage,
                            const std::vector<std::string>& pieces) {
  // The pieces "Hello " and "there" make four chunks: role, "Hello ", "there" and stop. They end
  // as three parts, since the role chunk is merged into the first piece. Without pieces there are
  // just the role and stop chunks, and these stay separate.
  std::vector<Json> chunks;
  chunks.push_back(chat_chunk(model, chunk_choice(Json{{"role", "assistant"}, {"content", ""}}, nullptr)));
  for (const std::string& piece : pieces) chunks.push_back(chat_chunk(model, chunk_choice(Json{{"content", piece}}, nullptr)));
  chunks.push_back(chat_chunk(model, chunk_choice(Json::object(), "stop")));
  FakeReply reply{.status = 200, .headers = {{"Content-Type", "text/event-stream; charset=utf-8"}}};
  for (Json& chunk : chunks) {
    // A client that asked for usage gets the member as null on these chunks; the numbers come in
    // the extra chunk, whose choices are empty.
    if (include_usage) chunk["usage"] = nullptr;
    reply.parts.push_back("data: " + chunk.dump() + "\n\n");
  }
  // The role chunk goes out with the first piece, as OpenAI sends it: the text starts when due.
  if (reply.parts.size() > 2) {
    reply.parts[1] = reply.parts[0] + reply.parts[1];
    reply.parts.erase(reply.parts.begin());
  }
  if (include_usage) {
    const std::size_t words = tokens(content).size();
    Json usage = chat_chunk(model, Json::array());
    usage["usage"] = {{"prompt_tokens", 10}, {"completion_tokens", words}, {"total_tokens", 10 + words}};
    // The usage chunk follows the last choice chunk at once, as OpenAI sends it.
    reply.parts.back() += "data: " + usage.dump() + "\n\n";
  }
  // Joined to the last part instead of being one of its own, so that no interval passes before the
  // end marker. The role and stop chunks are there in all cases, so back() is valid.
  reply.parts.back() += "data: [DONE]\n\n";
  return reply;
}

FakeReply ollama_stream_reply(const std::string& text, const std::string& model) {
  FakeReply reply{.status = 200, .headers = {{"Content-Type", "application/x-ndjson"}}};
  const std::vector<std::string> pieces = FakeLlmServer::pieces_of(text);
  for (const std::string& piece : pieces) {
    // Each object ends in a newline, which is what separates the records of an NDJSON stream.
    reply.parts.push_back(Json{{"model", model}, {"created_at", "2024-01-01T00:00:00Z"}, {"response", piece}, {"done", false}}.dump() + "\n");
  }
  const Json last = {{"model", model},
                     {"created_at", "2024-01-01T00:00:00Z"},
                     {"response", ""},
                     {"done", true},
                     {"done_reason", "stop"},
                     {"total_duration", 1000000},
                     {"load_duration", 1000},
                     {"prompt_eval_count", 10},
                     {"prompt_eval_duration", 1000},
                     {"eval_count", pieces.size()},
                     {"eval_duration", 1000}};
  // The last object follows the last piece at once.
  if (reply.parts.empty()) reply.parts.emplace_back();
  // An empty text has no pieces; the empty part added above keeps back() valid, and the answer is
  // then the done object alone.
  reply.parts.back() += last.dump() + "\n";
  return reply;
}

FakeReply default_chat(const RecordedRequest& request) {
  // With exceptions off, a malformed body becomes a discarded value that fails is_object(). The
  // client gets a 400 this way; an exception would reach answer() and become a 500.
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
    return bad_request("expected a JSON object with a \"messages\" array");
  }
  std::optional<std::string> system, user;
  for (const Json& message : body["messages"]) {
    const std::string role = text_member(message, "role");
    // The first system message counts but the last user message, so in a longer conversation the
    // newest turn is answered. Content that is not a plain string reads as empty.
    if (role == "system" && !system) system = text_member(message, "content");
    if (role == "user") user = text_member(message, "content");
  }
  const std::string model = text_member(body, "model");
  const bool json_mode = body.contains("response_format") && text_member(body["response_format"], "type") == "json_object";
  const bool stream = body.value("stream", false) == true;
  const bool include_usage = body.contains("stream_options") && body["stream_options"].is_object() &&
                             body["stream_options"].value("include_usage", false) == true;
  if (json_mode) {
    const std::string content = json_mode_content(system.value_or(""), user.value_or("")).dump();
    // The JSON document is streamed as a single piece, unlike plain text, which goes out word by
    // word.
    if (stream) return chat_stream_reply(content, model, include_usage, {content});
    return json_reply(200, chat_body(content, model));
  }
  const std::string reply = fake_reply_text(user.value_or(""));
  if (stream) return chat_stream_reply(reply, model, include_usage, FakeLlmServer::pieces_of(reply));
  FakeReply whole = json_reply(200, chat_body(reply, model));
  // The piece count lets serve_requests hold the whole reply back for as long as streaming the
  // same text would take.
  whole.pieces = FakeLlmServer::pieces_of(reply).size();
  return whole;
}

// Appends `value` as a JSON number that reads back as the same float: the shortest text of its
// double value, with ".0" on whole numbers so that it stays a floating-point number.
void append_number(std::string& out, float value) {
  // The shortest form of a double needs at most 24 characters, so 32 are enough. to_chars writes
  // no terminating zero, which is why the view is built from end.
  char text[32];
  const auto [end, error] = std::to_chars(text, text + sizeof text, static_cast<double>(value));
  const std::string_view written(text, static_cast<std::size_t>(end - text));
  out += written;
  // 1.0f is written as "1" and becomes "1.0". A text with a point or an exponent is left as it is.
  if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
}

FakeReply default_embeddings(const RecordedRequest& request, int dimension) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("input")) return bad_request("expected a JSON object with \"input\"");
  std::vector<std::string> inputs;
  const Json& input = body["input"];
  if (input.is_string()) {
    inputs.push_back(input.get<std::string>());
  } else if (input.is_array() && !input.empty() &&
             std::all_of(input.begin(), input.end(), [](const Json& item) { return item.is_string(); })) {
    for (const Json& item : input) inputs.push_back(item.get<std::string>());
  } else {
    return bad_request("\"input\" must be a string or an array of strings");
  }
  // Written straight as text: a DOM of thousands of numbers would cost the stand-in more
  // time per call than the service spends on it.
  std::string out = R"({"object":"list","data":[)";
  std::size_t words = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    out += (i ? R"(,{"object":"embedding","index":)" : R"({"object":"embedding","index":)");
    // The index is the input's place in the request, which lets a client match vectors to texts.
    out += std::to_string(i);
    out += R"(,"embedding":[)";
    const std::vector<float> vector = FakeLlmServer::embed_text(inputs[i], dimension);
    for (std::size_t d = 0; d < vector.size(); ++d) {
      if (d) out += ',';
      append_number(out, vector[d]);
    }
    out += "]}";
    words += tokens(inputs[i]).size();
  }
  // The model name comes from the client, so it goes through Json to be quoted and escaped; the
  // rest of this text is built by hand.
  out += R"(],"model":)" + Json(text_member(body, "model")).dump();
  out += R"(,"usage":{"prompt_tokens":)" + std::to_string(words) + R"(,"total_tokens":)" + std::to_string(words) + "}}";
  return FakeReply{.status = 200, .body = std::move(out)};
}

FakeReply default_ollama(const RecordedRequest& request) {
  const Json body = Json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("model") || !body.contains("prompt")) {
    // Ollama's error is a plain string under "error", not the object the OpenAI paths use, so
    // bad_request does not fit here.
    return json_reply(400, Json{{"error", "expected a JSON object with \"model\" and \"prompt\""}});
  }
  const std::string text = fake_reply_text(text_member(body, "prompt"));
  // Ollama streams unless told not to.
  if (!body.contains("stream") || body["stream"] != false) return ollama_stream_reply(text, text_member(body, "model"));
  FakeReply whole = json_reply(200, Json{{"model", text_member(body, "model")},
                                         {"created_at", "2024-01-01T00:00:00Z"},
                                         {"response", text},
                                         {"done", true},
                                         {"done_reason", "stop"}});
  whole.pieces = FakeLlmServer::pieces_of(text).size();
  return whole;
}

// Without a "?" find gives npos, and substr then takes the whole target.
std::string path_of(std::string_view target) { return std::string(target.substr(0, target.find('?'))); }

}  // namespace

// The reply prompt ends with the player's line after this label; the stand-in quotes it back.
constexpr std::string_view PLAYER_LINE_LABEL = "Current Player Message: ";

std::string fake_reply_text(std::string_view prompt) {
  // The last label counts, so one that appears earlier in the prompt, as in quoted history, is
  // passed over. A prompt ending in "Current Player Message: Hello there" and a newline gives the
  // prefix and You said: "Hello there".
  if (const std::size_t at = prompt.rfind(PLAYER_LINE_LABEL); at != std::string_view::npos) {
    std::string_view line = prompt.substr(at + PLAYER_LINE_LABEL.size());
    while (!line.empty() && is_space(line.back())) line.remove_suffix(1);
    return std::string(FAKE_REPLY_PREFIX) + "You said: \"" + std::string(line) + "\"";
  }
  // A prompt without the label is answered with its last eight words, or with "..." when it has
  // none.
  const std::string tail = last_words(prompt, ECHO_WORDS);
  return std::string(FAKE_REPLY_PREFIX) + (tail.empty() ? std::string("...") : tail);
}

// Throws when the recorded body is not JSON, unlike the default replies, which parse with
// exceptions off.
Json RecordedRequest::json() const { return Json::parse(body); }

// Holds the sockets, the threads and the state they share. mu_ guards what changes after
// construction: the stop flag, delays, handlers, recorded requests and the connection table. The
// port and the dimension are fixed before the acceptor thread starts and are read without it. No
// thread may be joined while mu_ is held, since a connection takes it once more as it ends.
class FakeLlmServer::Impl {
 public:
  Impl(unsigned short port, std::chrono::milliseconds delay, int dimension)
      : acceptor_(io_), delay_(delay), dimension_(dimension) {
    // Checked before a socket or a thread exists, so a bad dimension leaves nothing to undo.
    if (dimension < 1) throw std::invalid_argument("embedding dimension must be at least 1");
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor_.open(endpoint.protocol());
    // Lets a fixed port be bound again soon after an earlier server on it has closed, while old
    // connections still linger in the system.
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(1024);  // room for several hundred clients connecting at once
    // With port 0 the system chooses a free port, and the bound socket is the one place to learn
    // which.
    port_ = acceptor_.local_endpoint().port();
    // Started last: the loop uses the mutex and the table, which are declared after accept_thread_
    // and would not exist yet if the thread began in the initialiser list.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }

  ~Impl() {
    {
      std::lock_guard lock(mu_);
      // Set under the lock so that a thread in pause_until cannot test the flag, miss the
      // notification and then sleep until its reply is due.
      stopping_ = true;
    }
    wake_.notify_all();
    // shutdown() makes the blocked accept() and recv() calls return at once. Windows does not
    // end an accept() that way: one connection of its own does.
#ifdef _WIN32
    {
      boost::system::error_code ignored;
      tcp::socket waker(io_);
      waker.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port_), ignored);
    }
#else
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
#endif
    // Once the acceptor has ended no connection can be added, so the table taken below is
    // complete.
    accept_thread_.join();
    std::map<std::uint64_t, Connection> connections;
    {
      std::lock_guard lock(mu_);
      // Shut down but not closed, because the connection's thread may still be using the socket.
      for (auto& [id, connection] : connections_) ::shutdown(connection.socket->native_handle(), kShutBoth);
      // The table is moved out and its threads are joined without the lock: serve() needs mu_ to
      // report its end, and joining under it would deadlock. Connections that ended but were not
      // reaped are still in the table and are joined too.
      connections.swap(connections_);
    }
    for (auto& [id, connection] : connections) connection.thread.join();
  }

  unsigned short port() const { return port_; }

  // Replaces an earlier handler for the path. A request already being answered goes on with its
  // own copy of the old one.
  void set_handler(const std::string& path, Handler handler) {
    std::lock_guard lock(mu_);
    handlers_[path] = std::move(handler);
  }

  // Applies to requests that arrive from now on; one already waiting keeps the delay it read.
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mu_);
    delay_ = delay;
  }

  void set_piece_interval(std::chrono::milliseconds interval) {
    std::lock_guard lock(mu_);
    piece_interval_ = interval;
  }

  // With recording off, requests are answered as before, but requests() and wait_for_requests() do
  // not see them. Those recorded earlier stay.
  void set_recording(bool enabled) {
    std::lock_guard lock(mu_);
    recording_ = enabled;
  }

  std::vector<RecordedRequest> requests() const {
    std::lock_guard lock(mu_);
    // A copy, so the caller can go through it while connections add more.
    return requests_;
  }

  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // Counts the requests recorded since the server started, not since this call: after 3 earlier
    // requests, a count of 3 returns true at once.
    return arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
  }

 private:
  // The thread must be joined before its entry is destroyed, since destroying a joinable
  // std::thread ends the process. The socket is shared with that thread so that the destructor can
  // shut it down from outside.
  struct Connection {
    std::thread thread;
    std::shared_ptr<tcp::socket> socket;
  };

  void accept_loop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      // Must run before the lock below, as it takes the same non-recursive mutex. Threads that
      // have ended are thus joined when the next client arrives, or else by the destructor.
      reap_finished();
      std::lock_guard lock(mu_);
      // Tested before the error, because a shutdown ends accept() with an error and the loop would
      // otherwise go on for good.
      if (stopping_) return;
      if (error) continue;  // e.g. out of descriptors for a moment: keep listening
      // Sends small chunks at once. Otherwise the system could hold one back until the previous
      // was acknowledged, and the piece intervals would blur.
      socket.set_option(tcp::no_delay(true), error);
      auto shared = std::make_shared<tcp::socket>(std::move(socket));
      const std::uint64_t id = next_id_++;
      // Inserted under the lock the thread needs to report its end, so it is found there.
      try {
        connections_.emplace(id, Connection{std::thread([this, id, shared] { serve(id, *shared); }), shared});
      } catch (const std::system_error&) {
        // No thread to be had right now: this client is dropped, the server keeps listening.
      }
    }
  }

  // Joins the threads of closed connections. Only the acceptor thread calls it.
  void reap_finished() {
    // Entries are moved out under the lock and joined after it is released, so other connections
    // do not wait for the joins.
    std::vector<Connection> done;
    {
      std::lock_guard lock(mu_);
      for (std::uint64_t id : finished_) {
        auto found = connections_.find(id);
        if (found == connections_.end()) continue;
        done.push_back(std::move(found->second));
        connections_.erase(found);
      }
      finished_.clear();
    }
    for (Connection& connection : done) connection.thread.join();
  }

  void serve(std::uint64_t id, tcp::socket& socket) {
    // Timed waits end when due rather than up to the default 50 µs later: the delays are what
    // a benchmark measures the service against.
#ifdef __linux__
    ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
    // An exception leaving a thread's function would end the whole process, so it stops here.
    try {
      serve_requests(socket);
    } catch (const std::exception&) {
      // A broken connection ends only itself.
    }
    // Reached after a quiet end and after an exception alike. A thread cannot join itself, so it
    // leaves its id for the acceptor.
    std::lock_guard lock(mu_);
    finished_.push_back(id);
  }

  void serve_requests(tcp::socket& socket) {
    // Kept across requests: a read may take in the beginning of the next request, and those bytes
    // must be there for the next turn.
    boost::beast::flat_buffer buffer;
    for (;;) {
      // A Beast parser handles one message, so each turn needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(MAX_BODY);
      boost::system::error_code error;
#ifdef _WIN32
      if (!next_request_arrives(socket, buffer)) return;
#endif
      http::read(socket, buffer, parser, error);
      // This is also the normal way out, when the client closes an idle connection.
      if (error) return;
      // The delays count from here, so that the time spent making the answer is part of them:
      // a call takes its delay, as a model that answers in that time would.
      const auto arrived = std::chrono::steady_clock::now();
      const http::request<http::string_body>& request = parser.get();

      RecordedRequest recorded{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        std::string name(field.name_string());
        // Header names are case-insensitive in HTTP; in lower case a test can look them up by one
        // spelling.
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto [slot, inserted] = recorded.headers.emplace(name, std::string(field.value()));
        // A header sent twice, with "a" and then "b", is recorded as "a, b", which HTTP treats as
        // the same thing.
        if (!inserted) slot->second += ", " + std::string(field.value());
      }
      std::chrono::milliseconds delay, interval;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is made, so wait_for_requests() can return while the reply is
        // still held back by its delay.
        if (recording_) requests_.push_back(recorded);
        delay = delay_;
        interval = piece_interval_;
      }
      arrived_.notify_all();

      // Called without the lock, since a handler may take long or call the server's own methods.
      const FakeReply reply = answer(recorded);
      // With a server delay of 100 ms and a reply delay of 50 ms, the answer leaves 150 ms after
      // arrival, even if making it took 20 ms of that.
      auto due = arrived + delay + reply.delay;
      // A whole reply of 5 pieces at 20 ms waits 80 ms more, until the moment the fifth piece of
      // the streamed one would go out. Replies with parts are spaced by write_parts instead.
      if (reply.parts.empty() && reply.pieces > 1) due += interval * static_cast<long>(reply.pieces - 1);
      if (!pause_until(due)) return;
      if (reply.close_without_answer) {
        // The client sees the connection end without a response, as when a server fails in the
        // middle of a call.
        socket.shutdown(tcp::socket::shutdown_both, error);
        return;
      }

      if (!reply.parts.empty()) {
        if (!write_parts(socket, request, reply, due, interval)) return;
        continue;
      }

      http::response<http::string_body> response;
      response.version(request.version());
      response.result(static_cast<unsigned>(reply.status));
      response.set(http::field::server, "npc-recall-fake-llm");
      response.set(http::field::content_type, "application/json");
      // Applied after the defaults, and set() replaces, so a reply can give its own Content-Type.
      for (const auto& [name, value] : reply.headers) response.set(name, value);
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      // Works out Content-Length from the body, so it must come after the body is set.
      response.prepare_payload();
      http::write(socket, response, error);
      if (error || !response.keep_alive()) {
        // Closes the sending side alone: the client can still read the whole answer and then sees
        // the end.
        socket.shutdown(tcp::socket::shutdown_send, error);
        return;
      }
    }
  }

  // Writes a streamed answer: its head, then each part as one chunk, the first at once and each
  // next `interval` after the one before was due. Returns false when the connection is done.
  bool write_parts(tcp::socket& socket, const http::request<http::string_body>& request, const FakeReply& reply,
                   std::chrono::steady_clock::time_point due, std::chrono::milliseconds interval) {
    http::response<http::empty_body> head;
    head.version(request.version());
    head.result(static_cast<unsigned>(reply.status));
    head.set(http::field::server, "npc-recall-fake-llm");
    head.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : reply.headers) head.set(name, value);
    head.keep_alive(request.keep_alive());
    // The length is not announced beforehand; the client finds the end by the empty last chunk.
    head.chunked(true);
    boost::system::error_code error;
    // Used for the header alone. The chunks are written to the socket by hand, so that each can
    // wait for its time.
    http::response_serializer<http::empty_body> serializer{head};
    http::write_header(socket, serializer, error);
    for (std::size_t i = 0; i < reply.parts.size() && !error; ++i) {
      // Measured from the first due time and not from the previous write, so slow writes do not
      // add up: at 20 ms, part 3 is due 60 ms after part 0.
      if (i > 0 && !pause_until(due + interval * static_cast<long>(i))) return false;
      asio::write(socket, http::make_chunk(asio::buffer(reply.parts[i])), error);
    }
    // Sent only when every part went out, so a client can tell a broken stream from a finished
    // one.
    if (!error) asio::write(socket, http::make_chunk_last(), error);
    if (error || !head.keep_alive()) {
      socket.shutdown(tcp::socket::shutdown_send, error);
      return false;
    }
    return true;
  }

  // Waits until `due`; returns false when the server is stopping.
#ifdef _WIN32
  // Windows ends no blocked recv() when its socket is shut down, so a connection waits for its
  // next request in short polls and notices a stopping server between them. False when the
  // server stops first.
  bool next_request_arrives(tcp::socket& socket, const boost::beast::flat_buffer& buffer) {
    if (buffer.size() > 0) return true;  // a pipelined request is here already
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
      }
      WSAPOLLFD watch{};
      watch.fd = socket.native_handle();
      watch.events = POLLRDNORM;
      // Zero means that 100 ms passed with nothing to read, and the stop flag is looked at again.
      if (::WSAPoll(&watch, 1, 100) != 0) return true;  // readable, closed or failed: the read tells
    }
  }
#endif

  bool pause_until(std::chrono::steady_clock::time_point due) {
    std::unique_lock lock(mu_);
    if (std::chrono::steady_clock::now() >= due) return !stopping_;  // no timed wait when already due
    // wait_until returns the predicate's value: true when the server is stopping, false when the
    // time simply ran out. The negation turns that into "go on".
    return !wake_.wait_until(lock, due, [&] { return stopping_; });
  }

  FakeReply answer(const RecordedRequest& request) {
    const std::string path = path_of(request.target);
    const bool known = path == "/v1/chat/completions" || path == "/v1/embeddings" || path == "/api/generate";
    // Decided before the handlers are looked up, so they do not see other methods or unknown
    // paths.
    if (request.method != "POST" || !known) {
      FakeReply reply = error_answer(404, "invalid_request_error");
      Json body = Json::parse(reply.body);
      body["error"]["message"] = "Unknown request URL: " + request.method + " " + path;
      body["error"]["code"] = "unknown_url";
      // The target may hold bytes that are not UTF-8, on which a plain dump() throws; here they
      // are replaced.
      reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
      return reply;
    }
    Handler handler;
    {
      std::lock_guard lock(mu_);
      // The handler is copied so that it can run without the lock and survive being replaced
      // meanwhile.
      if (auto found = handlers_.find(path); found != handlers_.end()) handler = found->second;
    }
    try {
      if (handler) {
        // A handler that returns nothing leaves the request to the default reply, so a test can
        // script some calls and let the others pass.
        if (std::optional<FakeReply> scripted = handler(request)) return *scripted;
      }
      if (path == "/v1/chat/completions") return default_chat(request);
      if (path == "/v1/embeddings") return default_embeddings(request, dimension_);
      return default_ollama(request);
    } catch (const std::exception& e) {
      // The reason goes into the response, where a failing test can show it, instead of the
      // connection just breaking.
      FakeReply reply = error_answer(500, "fake_server_error");
      Json body = Json::parse(reply.body);
      body["error"]["message"] = std::string("the fake server's handler failed: ") + e.what();
      reply.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
      return reply;
    } catch (...) {
      // Something thrown that is no std::exception has no message to pass on.
      return error_answer(500, "fake_server_error");
    }
  }

  // Declared before acceptor_, which is built on it. The socket calls here all block, so run() is
  // not needed.
  asio::io_context io_;
  tcp::acceptor acceptor_;
  unsigned short port_ = 0;
  std::thread accept_thread_;

  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  // Notified on stopping alone; otherwise a pause ends when its time is due.
  std::condition_variable wake_;
  bool stopping_ = false;
  bool recording_ = true;
  std::chrono::milliseconds delay_;
  std::chrono::milliseconds piece_interval_{0};
  const int dimension_;
  std::map<std::string, Handler> handlers_;
  std::vector<RecordedRequest> requests_;
  std::map<std::uint64_t, Connection> connections_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t next_id_ = 0;
};

// The port is already listening when this returns, so a client can connect at once.
FakeLlmServer::FakeLlmServer(unsigned short port, std::chrono::milliseconds delay, int embedding_dimension)
    : impl_(std::make_unique<Impl>(port, delay, embedding_dimension)) {}

// Defined here because destroying the unique_ptr needs the complete Impl.
FakeLlmServer::~FakeLlmServer() = default;

unsigned short FakeLlmServer::port() const { return impl_->port(); }

std::string FakeLlmServer::openai_base_url() const { return ollama_host() + "/v1"; }

std::string FakeLlmServer::ollama_host() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakeLlmServer::on_chat(Handler handler) { impl_->set_handler("/v1/chat/completions", std::move(handler)); }

void FakeLlmServer::on_embeddings(Handler handler) { impl_->set_handler("/v1/embeddings", std::move(handler)); }

void FakeLlmServer::on_ollama(Handler handler) { impl_->set_handler("/api/generate", std::move(handler)); }

void FakeLlmServer::set_delay(std::chrono::milliseconds delay) { impl_->set_delay(delay); }

void FakeLlmServer::set_piece_interval(std::chrono::milliseconds interval) { impl_->set_piece_interval(interval); }

void FakeLlmServer::set_recording(bool enabled) { impl_->set_recording(enabled); }

std::vector<RecordedRequest> FakeLlmServer::requests() const { return impl_->requests(); }

std::vector<RecordedRequest> FakeLlmServer::requests_to(std::string_view target) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : impl_->requests()) {
    // Asking for "/v1/embeddings" also finds requests with a query after it; a target given with a
    // query must match in full.
    if (request.target == target || path_of(request.target) == target) matching.push_back(std::move(request));
  }
  return matching;
}

bool FakeLlmServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  return impl_->wait_for_requests(count, timeout);
}

FakeReply FakeLlmServer::chat_answer(std::optional<std::string> content) {
  // No content gives a message whose content is null, so a test can check how a client takes that.
  return json_reply(200, chat_body(content ? Json(*content) : Json(nullptr), "fake-model"));
}

FakeReply FakeLlmServer::chat_stream_answer(const std::string& content, bool include_usage,
                                           std::vector<std::string> pieces) {
  // Pieces given by the caller are sent as they are and not compared with content, which then
  // serves only for the usage count.
  if (pieces.empty()) pieces = pieces_of(content);
  return chat_stream_reply(content, "fake-model", include_usage, pieces);
}

FakeReply FakeLlmServer::ollama_stream_answer(const std::string& text, const std::string& model) {
  return ollama_stream_reply(text, model);
}

std::vector<std::string> FakeLlmServer::pieces_of(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    // A piece is a word with the whitespace after it, so the pieces joined give back the text
    // exactly: "Hi  there you" becomes "Hi  ", "there " and "you". Leading whitespace is a piece
    // of its own, and end moves on in every turn.
    std::size_t end = at;
    while (end < text.size() && !is_space(text[end])) ++end;
    while (end < text.size() && is_space(text[end])) ++end;
    pieces.emplace_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

FakeReply FakeLlmServer::error_answer(int status, std::string type) {
  return json_reply(status, Json{{"error",
                                  {{"message", "The fake server answers HTTP " + std::to_string(status) + "."},
                                   {"type", std::move(type)},
                                   {"param", nullptr},
                                   {"code", nullptr}}}});
}

std::vector<float> FakeLlmServer::embed_text(std::string_view text, int dimension) {
  if (dimension < 1) throw std::invalid_argument("embedding dimension must be at least 1");
  std::vector<float> vector(static_cast<std::size_t>(dimension), 0.0f);
  const auto words = lower_words(text);
  if (words.empty()) {
    // A text without words would have length 0 and could not be scaled, so each value is
    // 1/sqrt(dimension): with 4 dimensions, four times 0.5, again of unit length.
    std::fill(vector.begin(), vector.end(), static_cast<float>(1.0 / std::sqrt(static_cast<double>(dimension))));
    return vector;
  }
  // Each word adds 1 to the slot its hash picks, so texts that share words point in similar
  // directions. Word order is lost, and two different words may fall into one slot.
  for (const std::string& word : words) vector[fnv1a(word) % static_cast<std::uint64_t>(dimension)] += 1.0f;
  double norm = 0;
  for (float value : vector) norm += static_cast<double>(value) * value;
  norm = std::sqrt(norm);
  // Scales to unit length. If "the sword the" fills two slots with 2 and 1, the length is sqrt(5)
  // and the values become about 0.894 and 0.447. At least one slot is positive here, so the
  // divisor is not 0.
  for (float& value : vector) value = static_cast<float>(value / norm);
  return vector;
}

}  // namespace npc::testing
