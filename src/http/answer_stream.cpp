#include "http/answer_stream.hpp"

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "threads/handoffs.hpp"

namespace npc::http {

namespace asio = boost::asio;

asio::awaitable<void> AnswerStream::wait(Resume AnswerStream::*slot, std::function<bool()> ready) {
  auto park = [this, slot, ready = std::move(ready)](auto handler) {
    using Handler = decltype(handler);
    auto held = std::make_shared<Handler>(std::move(handler));
    Resume resume = [held] {
      auto executor = asio::get_associated_executor(*held);
      asio::post(executor, std::move(*held));
    };
    {
      std::lock_guard lock(mutex_);
      if (!ready()) {
        // Parked: the other side, on another thread group, resumes it.
        this->*slot = [resume = std::move(resume)] {
          count_handoffs();
          resume();
        };
        return;
      }
    }
    resume();
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(park), asio::use_awaitable);
}

AnswerStream::Resume AnswerStream::take(Resume AnswerStream::*slot) {
  Resume parked = std::move(this->*slot);
  this->*slot = nullptr;
  return parked;
}

bool AnswerStream::push(Part& part) {
  Resume receiver;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return false;
    parts_.push_back(std::move(part));
    receiver = take(&AnswerStream::parked_receiver_);
  }
  if (receiver) receiver();
  return true;
}

std::optional<AnswerStream::Part> AnswerStream::pop() {
  std::optional<Part> part;
  Resume sender;
  {
    std::lock_guard lock(mutex_);
    if (abandoned_) return std::nullopt;
    part = std::move(parts_.front());
    parts_.pop_front();
    sender = take(&AnswerStream::parked_sender_);
  }
  if (sender) sender();
  return part;
}

asio::awaitable<bool> AnswerStream::put(Part part) {
  std::function<bool()> room = [this] { return abandoned_ || parts_.size() < CAPACITY; };
  co_await wait(&AnswerStream::parked_sender_, std::move(room));
  co_return push(part);
}

// Each part, and each condition of wait(), is made as a named object of the parameter's own
// type before it is handed over: GCC 12 mishandles a coroutine's by-value parameter made by
// conversion from another type, freeing what the copy in the coroutine's frame points at. For
// the same compiler, no coroutine here holds the lock: the locked work is in plain functions.
asio::awaitable<void> AnswerStream::refuse(RawReply reply) {
  answered_ = true;
  Part part{std::move(reply)};
  co_await put(std::move(part));
}

asio::awaitable<bool> AnswerStream::open(std::string content_type) {
  answered_ = true;
  Part part{Open{std::move(content_type)}};
  co_return co_await put(std::move(part));
}

asio::awaitable<bool> AnswerStream::send(std::string data) {
  Part part{Bytes{std::move(data)}};
  co_return co_await put(std::move(part));
}

asio::awaitable<void> AnswerStream::finish() {
  Part part{Finish{}};
  co_await put(std::move(part));
}

asio::awaitable<std::optional<AnswerStream::Part>> AnswerStream::next() {
  std::function<bool()> arrived = [this] { return abandoned_ || !parts_.empty(); };
  co_await wait(&AnswerStream::parked_receiver_, std::move(arrived));
  co_return pop();
}

void AnswerStream::abandon() {
  Resume sender, receiver;
  {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    parts_.clear();
    sender = take(&AnswerStream::parked_sender_);
    receiver = take(&AnswerStream::parked_receiver_);
  }
  if (sender) sender();
  if (receiver) receiver();
}

void AnswerStream::end_cut_off_with(std::string ending) {
  std::lock_guard lock(mutex_);
  cut_off_ending_ = std::move(ending);
}

std::string AnswerStream::cut_off_ending() {
  std::lock_guard lock(mutex_);
  return cut_off_ending_;
}

}  // namespace npc::http
