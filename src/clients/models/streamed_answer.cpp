/*
 * Splits appended bytes into lines and gathers lines into events; both classes keep their
 * unfinished input between calls, so a body may be cut anywhere.
 */
#include "clients/models/streamed_answer.hpp"

namespace npc {

std::optional<std::string> LineSplitter::next_line() {
  // Resumes where the last search ended: after "abc" without a line ending, scanned_ is 3, so
  // those bytes are not searched again.
  const std::size_t end = pending_.find('\n', scanned_);
  if (end == std::string::npos) {
    scanned_ = pending_.size();
    return std::nullopt;
  }
  std::string line = pending_.substr(0, end);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  pending_.erase(0, end + 1);
  scanned_ = 0;
  return line;
}

std::string LineSplitter::take_rest() {
  std::string rest = std::move(pending_);
  pending_.clear();
  scanned_ = 0;
  if (!rest.empty() && rest.back() == '\r') rest.pop_back();
  return rest;
}

std::optional<std::string> ServerSentEvents::take_line(std::string_view line) {
  if (line.empty()) {
    // Tests the flag, not data_: a lone "data:" line still makes an event, with empty data.
    if (!has_data_) return std::nullopt;
    std::string data = std::move(data_);
    data_.clear();
    has_data_ = false;
    return data;
  }
  if (line.front() == ':') return std::nullopt;  // a comment
  const std::size_t colon = line.find(':');
  const std::string_view field = line.substr(0, colon);
  if (field != "data") return std::nullopt;
  std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (has_data_) data_ += '\n';
  data_.append(value);
  has_data_ = true;
  return std::nullopt;
}

}  // namespace npc
