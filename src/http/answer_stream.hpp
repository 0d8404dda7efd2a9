#pragma once
// AnswerStream: a streamed answer on its way from the handler's thread to the connection.
#include <cstddef>
#include <optional>
#include <string>
#include <variant>

#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "http/route_table.hpp"

namespace npc::http {

// The parts of one streamed answer, handed from its handler to the session that writes them
// through a queue of at most CAPACITY parts. Thread-safe: the handler's side and the
// connection's side may run on different threads; each side is one coroutine at a time.
//
// The handler either refuses (one whole answer) or opens the stream and sends body bytes; the
// session ends the answer when the handler finishes. A handler that sends faster than the
// client reads waits for room, so a slow reader holds at most CAPACITY parts in the service
// besides the socket's own buffer; once the client is gone, sending completes at once,
// reporting it, and sends nothing.
class AnswerStream {
 public:
  static constexpr std::size_t CAPACITY = 8;

  // The 200 answer's head: its Content-Type. Its body follows in chunks.
  struct Open {
    std::string content_type;
  };
  // Body bytes, written as one chunk.
  struct Bytes {
    std::string data;
  };
  // The handler is done.
  struct Finish {};
  using Part = std::variant<RawReply, Open, Bytes, Finish>;

  AnswerStream() = default;
  AnswerStream(const AnswerStream&) = delete;
  AnswerStream& operator=(const AnswerStream&) = delete;

  // --- The handler's side ---------------------------------------------------------------
  // Answers the request with `reply` instead of a stream. Call it at most once, before open.
  boost::asio::awaitable<void> refuse(RawReply reply);
  // Starts the 200 answer of `content_type`. Returns false when the client is gone.
  boost::asio::awaitable<bool> open(std::string content_type);
  // Queues `data` for the client, waiting while the queue is full. Returns false, at once,
  // when the client is gone (nothing is sent then, now or later).
  boost::asio::awaitable<bool> send(std::string data);
  // Ends the answer; what was queued still goes out.
  boost::asio::awaitable<void> finish();
  // Names what ends the answer when the server cuts it off before the handler finishes (at
  // the end of its stop grace): `ending` is written after what was already sent, as the
  // answer's last part, and the answer then ends whole. Without it a cut-off answer ends
  // without its last chunk. Call it after open.
  void end_cut_off_with(std::string ending);
  // True once open or refuse was called: a failure after that cannot change the answer.
  bool answered() const { return answered_; }

  // --- The connection's side ------------------------------------------------------------
  // The next part; nullopt once the stream was abandoned.
  boost::asio::awaitable<std::optional<Part>> next();
  // The client is gone, or the server no longer writes: wakes both sides, and every later
  // send or next completes at once.
  void abandon();
  // The ending named by end_cut_off_with; empty when none was.
  std::string cut_off_ending();

 private:
  // A parked coroutine's resumption, posted to its own executor when called.
  using Resume = std::function<void()>;

  boost::asio::awaitable<bool> put(Part part);
  // Queues `part` (moved from) and wakes a parked receiver; false once abandoned.
  bool push(Part& part);
  // Takes the first part and wakes a parked sender; nullopt once abandoned. Call when ready.
  std::optional<Part> pop();
  // Parks the calling coroutine in `slot` until `ready()` holds (checked under the lock).
  boost::asio::awaitable<void> wait(Resume AnswerStream::*slot, std::function<bool()> ready);
  // Takes the coroutine parked in `slot`, if any, to resume it after the lock is let go.
  Resume take(Resume AnswerStream::*slot);

  std::mutex mutex_;
  std::deque<Part> parts_;   // guarded by mutex_
  bool abandoned_ = false;   // guarded by mutex_
  Resume parked_sender_;     // guarded by mutex_: waits for room
  Resume parked_receiver_;   // guarded by mutex_: waits for a part
  std::string cut_off_ending_;  // guarded by mutex_
  bool answered_ = false;    // the handler's side's own
};

}  // namespace npc::http
