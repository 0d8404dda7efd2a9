#include "http/answer_stream.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace npc::http {

namespace asio = boost::asio;

AnswerStream::AnswerStream(asio::any_io_executor executor) : channel_(std::move(executor), CAPACITY) {}

asio::awaitable<bool> AnswerStream::put(Part part) {
  auto [ec] = co_await channel_.async_send(boost::system::error_code{}, std::move(part),
                                           asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

asio::awaitable<void> AnswerStream::refuse(RawReply reply) {
  answered_ = true;
  co_await put(std::move(reply));
}

asio::awaitable<bool> AnswerStream::open(std::string content_type) {
  answered_ = true;
  co_return co_await put(Open{std::move(content_type)});
}

asio::awaitable<bool> AnswerStream::send(std::string data) { co_return co_await put(Bytes{std::move(data)}); }

asio::awaitable<void> AnswerStream::finish() { co_await put(Finish{}); }

asio::awaitable<std::optional<AnswerStream::Part>> AnswerStream::next() {
  auto [ec, part] = co_await channel_.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(part);
}

void AnswerStream::abandon() {
  // cancel() wakes a sender waiting for room as well as a waiting receiver; close() makes
  // every later operation fail at once.
  channel_.cancel();
  channel_.close();
}

}  // namespace npc::http
